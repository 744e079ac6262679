#include "vopex/file.h"
#include "base/saturating.h"

#include <algorithm>

#include "base/endian.h"
#include "base/hex.h"
#include "rt/select.h"

namespace zor::vopex {

VopexFile::VopexFile(std::string name, VopexFileConfig config, FileState state, uint64_t next_seq,
                     std::shared_ptr<DiskSegment> disk, std::optional<rt::Notify> sync_stop)
    : name_(std::move(name)),
      config_(std::move(config)),
      next_seq_(next_seq),
      state_(std::move(state)),
      disk_(std::move(disk)),
      sync_stop_(std::move(sync_stop)) {}

VopexFile::~VopexFile() {
  if (sync_stop_) sync_stop_->notify_one();
}

Result<uint64_t, VopexError> VopexFile::append(std::span<const uint8_t> payload) {
  return append_one(payload, nullptr);
}

Result<uint64_t, VopexError> VopexFile::append(const Bytes& payload) { return append_one(payload.span(), &payload); }

Result<uint64_t, VopexError> VopexFile::append_one(std::span<const uint8_t> payload, const Bytes* shared) {
  if (is_closed()) return Err(VopexError::closed());
  const uint64_t len = payload.size();
  const uint32_t word = payload_checksum(payload);
  const uint64_t now = wall_clock_ns();

  std::lock_guard lk(mu_);
  auto& st = state_;
  const uint64_t seglen = st.segment.len();
  if (saturating_add(seglen, len) > kSegmentCapacity)
    return Err(VopexError::payload_too_large(len, seglen > kSegmentCapacity ? 0 : kSegmentCapacity - seglen));
  const uint64_t start = saturating_add(st.segment.dat_base(), seglen);
  if (start > kOffsetLimit) return Err(VopexError::segment_offset_overflow(start));
  const uint64_t seq = next_seq_.load(std::memory_order_relaxed);
  const HeapEntry entry{seq, static_cast<uint32_t>(start), static_cast<uint32_t>(len), word};
  // The payload is copied once, into the segment; "dat" is written from
  // there (hot in cache), and a failed write takes it back out.
  auto& buf = st.segment.make_mut(payload.size());
  buf.insert(buf.end(), payload.begin(), payload.end());
  if (disk_) {
    auto rec = encode_index_record(seq, entry.payload_offset, entry.payload_len, word);
    uint8_t ts[kTimestampLen];
    store_le<uint64_t>(ts, now);
    std::span<const uint8_t> parts[1] = {std::span<const uint8_t>(buf.data() + buf.size() - len, len)};
    if (auto r = disk_->append(parts, len, rec, ts); !r) {
      st.segment.truncate(seglen);
      return Err(std::move(r.error()));
    }
  }
  st.entries.push_back(entry);
  st.timestamps.push_back(now);
  next_seq_.store(seq + 1, std::memory_order_release);
  if (!st.subscribers.empty()) {
    VopexEvent e{shared ? *shared : Bytes::copy_from(payload), seq, entry.payload_offset, entry.payload_len, word};
    publish_locked(e);
  }
  retain_locked(now);
  return seq;
}

Result<std::optional<uint64_t>, VopexError> VopexFile::append_batch(std::span<const Bytes> payloads) {
  return batch(std::nullopt, payloads);
}

Result<std::optional<uint64_t>, VopexError> VopexFile::append_batch_expecting(uint64_t expected,
                                                                              std::span<const Bytes> payloads) {
  return batch(expected, payloads);
}

Result<std::optional<uint64_t>, VopexError> VopexFile::batch(std::optional<uint64_t> expected,
                                                             std::span<const Bytes> payloads) {
  if (is_closed()) return Err(VopexError::closed());
  if (payloads.empty()) return std::optional<uint64_t>{};
  const size_t n = payloads.size();
  // Each payload's checksum, computed once, before the lock.
  constexpr size_t kInlineWords = 64;
  uint32_t inline_words[kInlineWords];
  std::vector<uint32_t> more_words;
  uint32_t* words = inline_words;
  if (n > kInlineWords) {
    more_words.resize(n);
    words = more_words.data();
  }
  uint64_t total = 0;
  for (size_t i = 0; i < n; ++i) {
    words[i] = payload_checksum(payloads[i].span());
    total = saturating_add(total, payloads[i].size());
  }

  std::lock_guard lk(mu_);
  const uint64_t now = wall_clock_ns();
  auto& st = state_;
  const uint64_t first = next_seq_.load(std::memory_order_relaxed);
  if (expected && *expected != first) return Err(VopexError::seq_mismatch(*expected, first));
  const uint64_t seglen = st.segment.len();
  if (saturating_add(seglen, total) > kSegmentCapacity)
    return Err(VopexError::payload_too_large(total, seglen > kSegmentCapacity ? 0 : kSegmentCapacity - seglen));
  const uint64_t start = st.segment.dat_base() + seglen;
  const uint64_t end = saturating_add(start, total);
  if (end > kOffsetLimit) return Err(VopexError::segment_offset_overflow(end));

  // The entries go straight to their place; a failed write takes them back
  // out with the payloads.
  const size_t kept = st.entries.size();
  st.entries.resize(kept + n);
  HeapEntry* const fresh = st.entries.data() + kept;
  uint64_t off = start;
  for (size_t i = 0; i < n; ++i) {
    fresh[i] = HeapEntry{first + i, static_cast<uint32_t>(off), static_cast<uint32_t>(payloads[i].size()), words[i]};
    off += payloads[i].size();
  }
  // The segment keeps large payloads as handed over and copies the rest.
  for (const auto& p : payloads) st.segment.push(p);
  if (disk_) {
    // Index records, then the timestamps, in one buffer: two writes.
    auto& meta = st.batch_meta;
    meta.resize(n * (kIndexRecordLen + kTimestampLen));
    uint8_t* const ts = meta.data() + n * kIndexRecordLen;
    for (size_t i = 0; i < n; ++i) {
      store_index_record(fresh[i], meta.data() + i * kIndexRecordLen);
      store_le<uint64_t>(ts + i * kTimestampLen, now);
    }
    // "dat" gets one gathered write of the same bytes: up to one writev's
    // worth of payloads straight from the caller's buffers (no lookup of the
    // new pieces, no list to allocate), larger batches from the segment,
    // where small payloads lie together.
    std::span<const uint8_t> inline_parts[kInlineWords];
    std::vector<std::span<const uint8_t>> segment_parts;
    std::span<const std::span<const uint8_t>> parts;
    if (n <= kInlineWords) {
      for (size_t i = 0; i < n; ++i) inline_parts[i] = payloads[i].span();
      parts = std::span<const std::span<const uint8_t>>(inline_parts, n);
    } else {
      segment_parts = st.segment.spans_from(start);
      parts = segment_parts;
    }
    if (auto r = disk_->append(parts, total, std::span<const uint8_t>(meta.data(), n * kIndexRecordLen),
                               std::span<const uint8_t>(ts, n * kTimestampLen));
        !r) {
      st.segment.truncate(seglen);
      st.entries.resize(kept);
      return Err(std::move(r.error()));
    }
  }
  st.timestamps.insert(st.timestamps.end(), n, now);
  next_seq_.store(first + n, std::memory_order_release);
  for (size_t i = 0; i < n && !st.subscribers.empty(); ++i) {
    const HeapEntry& e = st.entries[kept + i];
    publish_locked(VopexEvent{payloads[i], e.seq, e.payload_offset, e.payload_len, words[i]});
  }
  retain_locked(now);
  return std::optional<uint64_t>{first};
}

void VopexFile::publish_locked(const VopexEvent& e) {
  auto& subs = state_.subscribers;
  size_t keep = 0;
  for (size_t i = 0; i < subs.size(); ++i) {
    bool stay = true;
    if (e.seq >= subs[i].from_seq) {
      switch (subs[i].sender.try_push(e)) {
        case TailSender::Push::Accepted: break;
        case TailSender::Push::ReaderGone:
          subs[i].sender.finish(std::nullopt);
          stay = false;
          break;
        case TailSender::Push::Full:
          // The reserved place always takes the terminal item: a lagging
          // tail ends saying so.
          subs[i].sender.finish(VopexError::lagged());
          stay = false;
          break;
      }
    }
    if (stay) {
      if (keep != i) subs[keep] = std::move(subs[i]);
      ++keep;
    }
  }
  subs.erase(subs.begin() + static_cast<ptrdiff_t>(keep), subs.end());
}

std::vector<VopexEvent> VopexFile::read_range(uint64_t start, uint64_t end) const {
  std::vector<VopexEvent> out;
  if (start >= end) return out;
  std::lock_guard lk(mu_);
  auto& st = state_;
  auto cmp = [](const HeapEntry& e, uint64_t s) { return e.seq < s; };
  auto lo = std::lower_bound(st.entries.begin(), st.entries.end(), start, cmp);
  auto hi = std::lower_bound(lo, st.entries.end(), end, cmp);
  out.reserve(static_cast<size_t>(hi - lo));
  for (auto it = lo; it != hi; ++it)
    if (auto e = st.segment.event_for(*it)) out.push_back(std::move(*e));
  return out;
}

TailReader VopexFile::tail(uint64_t from_seq) const {
  auto q = std::make_shared<detail::TailQueue>(config_.tail_buffer);
  TailReader reader(q);
  TailSender sender(std::move(q));
  std::lock_guard lk(mu_);
  auto& st = state_;
  if (is_closed()) {
    sender.finish(VopexError::closed());
    return reader;
  }
  const uint64_t next = next_seq_.load(std::memory_order_relaxed);
  if ((!st.entries.empty() && from_seq < st.entries.front().seq) || (st.entries.empty() && from_seq < next)) {
    sender.finish(VopexError::lagged());
    return reader;
  }
  auto it = std::lower_bound(st.entries.begin(), st.entries.end(), from_seq,
                             [](const HeapEntry& e, uint64_t s) { return e.seq < s; });
  const uint64_t cap = config_.tail_buffer == 0 ? 1 : config_.tail_buffer;
  if (static_cast<uint64_t>(st.entries.end() - it) > cap) {
    sender.finish(VopexError::lagged());
    return reader;
  }
  for (; it != st.entries.end(); ++it)
    if (auto e = st.segment.event_for(*it)) (void)sender.try_push(*e);
  st.subscribers.push_back(TailSubscriber{std::move(sender), from_seq});
  return reader;
}

uint64_t VopexFile::next_seq() const {
  std::lock_guard lk(mu_);
  return next_seq_.load(std::memory_order_relaxed);
}

uint64_t VopexFile::len() const {
  std::lock_guard lk(mu_);
  return state_.entries.size();
}

Result<void, VopexError> VopexFile::sync() const {
  if (!disk_) return {};
  return disk_->sync();
}

Result<void, VopexError> VopexFile::close() {
  if (closed_.exchange(true, std::memory_order_acq_rel)) return {};
  std::vector<TailSubscriber> subs;
  {
    std::lock_guard lk(mu_);
    subs.swap(state_.subscribers);
  }
  for (auto& s : subs) s.sender.finish(VopexError::closed());
  subs.clear();
  if (sync_stop_) sync_stop_->notify_one();
  return sync();
}

uint64_t VopexFile::retention_excess(uint64_t now_ns) const {
  std::lock_guard lk(mu_);
  return excess_locked(now_ns);
}

uint64_t VopexFile::excess_locked(uint64_t now_ns) const {
  const auto& c = config_;
  const auto& st = state_;
  const uint64_t n = st.entries.size();
  uint64_t k = 0;
  if (c.retention_max_events && n > *c.retention_max_events) k = n - *c.retention_max_events;
  if (c.retention_max_bytes) {
    // Each entry takes its payload (when in the segment) plus its record.
    uint64_t sum = 0;
    for (uint64_t i = n; i-- > 0;) {
      const auto& e = st.entries[i];
      sum = saturating_add(sum, (e.is_inline() ? 0 : e.payload_len) + kIndexRecordLen);
      if (sum > *c.retention_max_bytes) {
        k = std::max(k, i + 1);
        break;
      }
    }
  }
  if (c.retention_max_age) {
    const uint64_t cutoff = now_ns > *c.retention_max_age ? now_ns - *c.retention_max_age : 0;
    uint64_t last_old = 0;
    bool any = false;
    for (uint64_t i = 0; i < st.timestamps.size(); ++i)
      if (st.timestamps[i] < cutoff) {
        last_old = i;
        any = true;
      }
    if (any) k = std::max(k, last_old + 1);
  }
  return k;
}

void VopexFile::retain_locked(uint64_t now_ns) {
  const auto& c = config_;
  if (!c.retention_max_events && !c.retention_max_bytes && !c.retention_max_age) return;
  const auto& st = state_;
  auto over = [](uint64_t have, uint64_t limit) { return have > saturating_add(limit, limit / 8); };
  bool act = false;
  if (c.retention_max_events && over(st.entries.size(), *c.retention_max_events)) act = true;
  if (c.retention_max_bytes &&
      over(st.segment.len() + kIndexRecordLen * st.entries.size(), *c.retention_max_bytes))
    act = true;
  if (c.retention_max_age && !st.timestamps.empty()) {
    const uint64_t a = *c.retention_max_age;
    if (now_ns > st.timestamps.front() && over(now_ns - st.timestamps.front(), a)) act = true;
  }
  if (!act) return;
  const uint64_t k = excess_locked(now_ns);
  if (k > 0 && !compact_locked(k)) retention_failures_.fetch_add(1, std::memory_order_relaxed);
}

Result<void, VopexError> VopexFile::compact_to(uint64_t k) {
  std::lock_guard lk(mu_);
  return compact_locked(k);
}

Result<void, VopexError> VopexFile::compact_locked(uint64_t k) {
  auto& st = state_;
  const uint64_t n = st.entries.size();
  if (k == 0 || n == 0) return {};
  k = std::min(k, n);
  // A persistent log keeps its newest event: the files hold no other trace
  // of the next sequence, so an emptied log would restart at 0 when
  // reopened and hand out sequences already used.
  if (disk_ && k == n && --k == 0) return {};
  uint64_t new_base = st.segment.end();
  for (uint64_t i = k; i < n; ++i)
    if (!st.entries[i].is_inline()) {
      new_base = st.entries[i].payload_offset;
      break;
    }
  std::vector<HeapEntry> kept(st.entries.begin() + static_cast<ptrdiff_t>(k), st.entries.end());
  if (disk_) {
    if (disk_->poisoned()) return Err(VopexError::io("vopex segment is poisoned; refusing compact_to"));
    if (st.entries.size() != st.timestamps.size())
      return Err(VopexError::io("compact_to: index/timestamp length mismatch (" + std::to_string(st.entries.size()) +
                                " vs " + std::to_string(st.timestamps.size()) + ")"));
    const uint32_t gen = disk_->generation();
    if (gen == UINT32_MAX)
      return Err(VopexError::io("compact_to: live_gen at u32::MAX; refusing further compactions (re-create the channel to reset)"));
    for (auto& e : kept) {
      if (e.is_inline()) continue;
      if (e.payload_offset < new_base)
        return Err(VopexError::encode("compact_to: heap entry with payload_offset=" + std::to_string(e.payload_offset) +
                                      " below dat_base=" + std::to_string(new_base) +
                                      " would corrupt the new dat layout"));
      e.payload_offset -= static_cast<uint32_t>(new_base);
    }
    const auto dat = st.segment.spans_from(new_base);
    std::span<const uint64_t> kept_ts(st.timestamps.data() + k, st.timestamps.size() - k);
    ZOR_TRY(disk_->switch_to_generation(gen + 1, kept, dat, kept_ts));
  }
  st.entries = std::move(kept);
  st.timestamps.erase(st.timestamps.begin(), st.timestamps.begin() + static_cast<ptrdiff_t>(std::min<uint64_t>(k, st.timestamps.size())));
  st.segment.evict_prefix(new_base);
  if (disk_) st.segment.set_dat_base(0);
  return {};
}

bool sync_task_needed(const FsyncPolicy& p) {
  switch (p.kind) {
    case FsyncPolicy::Kind::Never: return false;
    case FsyncPolicy::Kind::EveryN: return true;
    case FsyncPolicy::Kind::Interval: return p.period.count() != 0;
    case FsyncPolicy::Kind::IntervalOrBytes: return p.period.count() != 0 || p.bytes != 0;
  }
  return false;
}

rt::Task<void> run_sync_task(std::weak_ptr<DiskSegment> disk, FsyncPolicy policy, rt::Notify stop,
                             rt::CancellationToken cancel) {
  // The signal is fetched once; the segment itself is held only per flush.
  std::optional<rt::Notify> signal;
  {
    auto d = disk.lock();
    if (!d) co_return;
    if (policy.kind == FsyncPolicy::Kind::EveryN || policy.kind == FsyncPolicy::Kind::IntervalOrBytes)
      signal = d->fsync_signal();
  }
  const bool timed = policy.kind != FsyncPolicy::Kind::EveryN && policy.period.count() != 0;
  auto flush = [&disk]() -> bool {
    auto d = disk.lock();
    if (!d) return false;
    (void)d->sync();  // a failed flush is retried by the next iteration
    return true;
  };
  for (;;) {
    const auto deadline = std::chrono::steady_clock::now() + (timed ? policy.period : std::chrono::hours(24 * 365));
    rt::Notify never;
    const rt::Notify& sig = signal ? *signal : never;
    auto r = co_await rt::select(rt::on_notified(stop), rt::on_cancelled(cancel), rt::on_notified(sig),
                                 rt::on_sleep_until(deadline));
    if (r.index() <= 1) co_return;
    if (r.index() == 3 && !timed) continue;
    if (!flush()) co_return;
  }
}

std::string payload_hex(const VopexEvent& e) { return hex_encode(e.payload.span()); }

}  // namespace zor::vopex
