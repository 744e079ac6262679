#include "vopex/sync.h"
#include "base/saturating.h"

#include <limits>

#include "base/duration.h"
#include "base/endian.h"
#include "base/hex.h"
#include "base/utf8.h"
#include "rt/join.h"
#include "rt/runtime.h"
#include "vopex/file.h"

namespace zor::vopex {

namespace {

uint64_t framed_size(uint64_t payload_len) { return saturating_add(payload_len, kSyncFramingPerEvent); }

uint64_t byte_limit_of(const SyncRequest& r) {
  uint64_t limit = r.max_bytes == 0 || r.max_bytes > kSyncHardCeiling ? kSyncHardCeiling : r.max_bytes;
  if (r.sync_mode == 1) limit = std::min(limit, kSyncBackgroundCap);
  return limit;
}

}  // namespace

std::string channel_id_debug(const ChannelId& id) { return "ChannelId(" + hex_encode(id) + ")"; }

Result<SyncResponse, SyncServeError> serve_sync_request(const SyncLog& log, const SyncRequest& request,
                                                        const ChannelId& expected) {
  const uint64_t first_retained = log.first_retained();
  if (request.channel_id != expected) {
    return Err(SyncServeError{kSyncNoticeChannelMismatch,
                              "channel mismatch: request " + channel_id_debug(request.channel_id) + " vs expected " +
                                  channel_id_debug(expected),
                              first_retained});
  }
  SyncResponse out;
  out.channel_id = expected;
  out.first_retained = first_retained;
  out.token = request.token;
  if (request.since_seq >= log.next_seq()) {
    out.start_seq = request.since_seq;
    return out;
  }
  const uint64_t limit = byte_limit_of(request);
  // The first entry is always taken; further ones while the running framed
  // sum stays within the limit.
  uint64_t sum = 0;
  bool first = true;
  auto take = [&](uint64_t payload_len) {
    const uint64_t next = saturating_add(sum, framed_size(payload_len));
    if (!first && next > limit) return false;
    first = false;
    sum = next;
    return true;
  };
  std::vector<SyncEvent> read = log.read_retained(request.since_seq, take);
  if (read.empty()) {
    return Err(SyncServeError{kSyncNoticeBelowRetained,
                              "since_seq " + std::to_string(request.since_seq) + " below first retained event",
                              first_retained});
  }
  // The payloads actually read may differ from the index lengths summed
  // above (evicted ones are gone): cut again on what will be shipped.
  const uint64_t head = framed_size(read.front().payload.size());
  if (head > kSyncHardCeiling) {
    return Err(SyncServeError{kSyncNoticeBelowRetained,
                              "event at seq " + std::to_string(read.front().seq) + " exceeds hard ceiling (" +
                                  std::to_string(head) + " bytes > " + std::to_string(kSyncHardCeiling) + ")",
                              first_retained});
  }
  sum = head;
  size_t keep = 1;
  for (; keep < read.size(); ++keep) {
    const uint64_t next = saturating_add(sum, framed_size(read[keep].payload.size()));
    if (next > limit) break;
    sum = next;
  }
  read.resize(keep);
  out.start_seq = read.front().seq;
  out.events = std::move(read);
  return out;
}

ApplyOutcome apply_sync_response(SyncLog& log, const SyncResponse& response, const ChannelId& expected) {
  using K = ApplyOutcome::Kind;
  ApplyOutcome o;
  if (response.channel_id != expected) {
    o.kind = K::ChannelMismatch;
    o.got = response.channel_id;
    o.expected = expected;
    return o;
  }
  const auto& events = response.events;
  if (events.empty()) {
    const uint64_t next = log.next_seq();
    if (response.start_seq < next) {
      o.kind = K::Stale;
      o.seq = response.start_seq;
    } else {
      o.kind = K::Applied;
      o.next_seq = next;
    }
    return o;
  }
  const uint64_t first = events.front().seq;
  if (response.start_seq != first) {
    o.kind = K::StartMismatch;
    return o;
  }
  for (size_t i = 1; i < events.size(); ++i) {
    // first + i overflowing means no seq can be the expected one.
    if (first > std::numeric_limits<uint64_t>::max() - i || events[i].seq != first + i) {
      o.kind = K::NonContiguous;
      return o;
    }
  }
  const uint64_t next = log.next_seq();
  if (first < next) {
    o.kind = K::Stale;
    o.seq = first;
    return o;
  }
  if (first > next) {
    o.kind = K::Gap;
    o.seq = first;
    o.next_seq = next;
    o.retained_below_next = response.first_retained < next;
    return o;
  }
  std::vector<Bytes> payloads;
  payloads.reserve(events.size());  // a count of events we hold, not one read off the wire
  for (const auto& e : events) payloads.push_back(e.payload);
  if (auto r = log.append_batch_expecting(first, payloads); !r) {
    if (r.error().seq_mismatch_actual) {
      o.kind = K::Gap;
      o.seq = first;
      o.next_seq = *r.error().seq_mismatch_actual;
      o.retained_below_next = true;
    } else {
      o.kind = K::Storage;
      o.text = std::move(r.error().debug);
    }
    return o;
  }
  if (log.is_persistent()) {
    if (auto r = log.sync(); !r) {
      o.kind = K::Storage;
      o.text = "durable-sync: " + r.error();
      return o;
    }
  }
  o.kind = K::Applied;
  const uint64_t count = events.size();
  o.next_seq = first > std::numeric_limits<uint64_t>::max() - count ? log.next_seq() : first + count;
  return o;
}

rt::Task<ApplyOutcome> apply_sync_response_async(std::shared_ptr<SyncLog> log, SyncResponse response,
                                                 ChannelId expected) {
  auto handle = rt::Handle::current();
  if (!handle) {
    ApplyOutcome o;
    o.kind = ApplyOutcome::Kind::Storage;
    o.text = "apply_sync_response_async: blocking task failed: no runtime on this thread";
    co_return o;
  }
  auto shared = std::make_shared<SyncResponse>(std::move(response));
  auto job = handle->spawn_blocking([log, shared, expected] { return apply_sync_response(*log, *shared, expected); });
  auto joined = co_await job.join();
  if (!joined) {
    ApplyOutcome o;
    o.kind = ApplyOutcome::Kind::Storage;
    o.text = "apply_sync_response_async: blocking task failed: " + joined.error().text;
    co_return o;
  }
  co_return std::move(*joined);
}

namespace {

constexpr size_t kRequestMin = 55;
constexpr size_t kResponseMin = 63;
constexpr size_t kNoticeMin = 62;
constexpr size_t kMaxNoticeText = 0xFFFF;
constexpr size_t kResponseReserveCap = 4096;

// Appends little-endian fields to a message.
struct Writer {
  std::vector<uint8_t> out;
  explicit Writer(size_t size) { out.reserve(size); }
  template <class T>
  void le(T v) {
    uint8_t b[sizeof(T)];
    store_le<T>(b, v);
    out.insert(out.end(), b, b + sizeof(T));
  }
  void bytes(std::span<const uint8_t> b) { out.insert(out.end(), b.begin(), b.end()); }
  void header(uint8_t kind, const ChannelId& id) {
    out.push_back(0x00);
    out.push_back(0x0E);
    out.push_back(kind);
    bytes(id);
  }
};

// The header's subprotocol id and kind, then the channel id out of it.
bool read_header(std::span<const uint8_t> msg, uint8_t kind, size_t min_len, ChannelId& id) {
  if (msg.size() < min_len || msg[0] != 0x00 || msg[1] != 0x0E || msg[2] != kind) return false;
  std::copy_n(msg.data() + 3, 32, id.begin());
  return true;
}

template <class T>
T le_at(std::span<const uint8_t> msg, size_t at) {
  return load_le<T>(msg.data() + at);
}

}  // namespace

std::vector<uint8_t> encode_sync_request(const SyncRequest& r) {
  Writer w(56);
  w.header(kSyncRequestKind, r.channel_id);
  w.le<uint64_t>(r.since_seq);
  w.le<uint32_t>(r.max_bytes);
  w.le<uint64_t>(r.token);
  w.out.push_back(r.sync_mode);
  return std::move(w.out);
}

std::optional<SyncRequest> decode_sync_request(std::span<const uint8_t> msg) {
  SyncRequest r;
  if (!read_header(msg, kSyncRequestKind, kRequestMin, r.channel_id)) return std::nullopt;
  r.since_seq = le_at<uint64_t>(msg, 35);
  r.max_bytes = le_at<uint32_t>(msg, 43);
  r.token = le_at<uint64_t>(msg, 47);
  r.sync_mode = msg.size() > 55 && (msg[55] == 1 || msg[55] == 2) ? msg[55] : 0;
  return r;
}

std::optional<std::vector<uint8_t>> encode_sync_response(const SyncResponse& r) {
  if (r.events.size() > UINT32_MAX) return std::nullopt;
  uint64_t size = kResponseMin;
  for (const auto& e : r.events) {
    if (e.payload.size() > UINT32_MAX) return std::nullopt;
    size += 12 + e.payload.size();
  }
  Writer w(size);
  w.header(kSyncResponseKind, r.channel_id);
  w.le<uint64_t>(r.start_seq);
  w.le<uint64_t>(r.first_retained);
  w.le<uint64_t>(r.token);
  w.le<uint32_t>(static_cast<uint32_t>(r.events.size()));
  for (const auto& e : r.events) {
    w.le<uint64_t>(e.seq);
    w.le<uint32_t>(static_cast<uint32_t>(e.payload.size()));
    w.bytes(e.payload.span());
  }
  return std::move(w.out);
}

std::optional<SyncResponse> decode_sync_response(const Bytes& bytes) {
  const std::span<const uint8_t> msg = bytes.span();
  SyncResponse r;
  if (!read_header(msg, kSyncResponseKind, kResponseMin, r.channel_id)) return std::nullopt;
  r.start_seq = le_at<uint64_t>(msg, 35);
  r.first_retained = le_at<uint64_t>(msg, 43);
  r.token = le_at<uint64_t>(msg, 51);
  const uint32_t count = le_at<uint32_t>(msg, 59);
  r.events.reserve(std::min<size_t>(count, kResponseReserveCap));
  size_t at = kResponseMin;
  while (msg.size() - at >= 12) {
    const uint64_t seq = le_at<uint64_t>(msg, at);
    const uint32_t len = le_at<uint32_t>(msg, at + 8);
    at += 12;
    if (len > msg.size() - at) return std::nullopt;
    r.events.push_back({seq, bytes.slice(at, len)});
    at += len;
  }
  if (r.events.size() < count) return std::nullopt;
  return r;
}

std::vector<uint8_t> encode_sync_notice(const SyncNotice& n) {
  size_t cut = std::min(n.text.size(), kMaxNoticeText);
  // Back to the first byte of the character the limit falls in.
  if (cut < n.text.size()) {
    while (cut > 0 && (static_cast<uint8_t>(n.text[cut]) & 0xC0) == 0x80) --cut;
  }
  Writer w(kNoticeMin + cut);
  w.header(kSyncNoticeKind, n.channel_id);
  w.le<uint64_t>(n.since_seq);
  w.out.push_back(n.code);
  w.le<uint64_t>(n.first_retained);
  w.le<uint64_t>(n.token);
  w.le<uint16_t>(static_cast<uint16_t>(cut));
  w.bytes(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(n.text.data()), cut));
  return std::move(w.out);
}

std::optional<SyncNotice> decode_sync_notice(std::span<const uint8_t> msg) {
  SyncNotice n;
  if (!read_header(msg, kSyncNoticeKind, kNoticeMin, n.channel_id)) return std::nullopt;
  n.since_seq = le_at<uint64_t>(msg, 35);
  n.code = msg[43];
  if (n.code == 0 || n.code > 4) return std::nullopt;
  n.first_retained = le_at<uint64_t>(msg, 44);
  n.token = le_at<uint64_t>(msg, 52);
  const uint16_t len = le_at<uint16_t>(msg, 60);
  if (len > msg.size() - kNoticeMin) return std::nullopt;
  const auto text = msg.subspan(kNoticeMin, len);
  if (!is_valid_utf8(text)) return std::nullopt;
  n.text.assign(reinterpret_cast<const char*>(text.data()), text.size());
  return n;
}

namespace {

constexpr uint64_t kInlinePayloadLen = 8;

// The first entry with seq >= `seq` (entries are in seq order).
std::vector<HeapEntry>::iterator first_at_or_after(std::vector<HeapEntry>& entries, uint64_t seq) {
  return std::lower_bound(entries.begin(), entries.end(), seq,
                          [](const HeapEntry& e, uint64_t s) { return e.seq < s; });
}

class FileSyncLog final : public SyncLog {
 public:
  explicit FileSyncLog(std::shared_ptr<VopexFile> file) : file_(std::move(file)) {}

  uint64_t first_retained() const override {
    return file_->with_state(
        [](FileState& s, uint64_t&) { return s.entries.empty() ? uint64_t{0} : s.entries.front().seq; });
  }
  uint64_t next_seq() const override { return file_->next_seq(); }

  std::vector<SyncEvent> read_retained(uint64_t since_seq,
                                       const std::function<bool(uint64_t)>& take) const override {
    return file_->with_state([&](FileState& s, uint64_t& next) {
      std::vector<SyncEvent> out;
      auto it = first_at_or_after(s.entries, since_seq);
      for (; it != s.entries.end() && it->seq < next; ++it) {
        if (!take(it->is_inline() ? kInlinePayloadLen : it->payload_len)) break;
        if (auto ev = s.segment.event_for(*it)) out.push_back({ev->seq, std::move(ev->payload)});
      }
      return out;
    });
  }

  Result<void, SyncAppendError> append_batch_expecting(uint64_t expected, std::span<const Bytes> payloads) override {
    auto r = file_->append_batch_expecting(expected, payloads);
    if (r) return {};
    std::optional<uint64_t> actual;
    if (r.error().kind == VopexError::Kind::SeqMismatch) actual = r.error().b;
    return Err(SyncAppendError{actual, r.error().debug()});
  }

  bool is_persistent() const override { return file_->disk() != nullptr; }

  Result<void, std::string> sync() override {
    auto r = file_->sync();
    if (!r) return Err(r.error().debug());
    return {};
  }

 private:
  std::shared_ptr<VopexFile> file_;
};

}  // namespace

std::shared_ptr<SyncLog> file_sync_log(std::shared_ptr<VopexFile> file) {
  return std::make_shared<FileSyncLog>(std::move(file));
}

Result<void, VopexError> skip_to(VopexFile& file, uint64_t target) {
  if (file.is_closed()) return Err(VopexError::closed());
  if (file.disk()) return Err(VopexError::channel("skip_to not supported on persistent files in v1"));
  file.with_state([&](FileState& s, uint64_t& next) {
    if (next >= target) return;
    auto first_kept = first_at_or_after(s.entries, target);
    const auto drop = static_cast<size_t>(first_kept - s.entries.begin());
    if (drop > 0) {
      // The bytes before the first kept payload that lives in the segment
      // go; with none left there, everything the segment holds.
      uint64_t new_base = s.segment.end();
      for (auto it = first_kept; it != s.entries.end(); ++it) {
        if (!it->is_inline()) {
          new_base = it->payload_offset;
          break;
        }
      }
      s.entries.erase(s.entries.begin(), first_kept);
      s.timestamps.erase(s.timestamps.begin(),
                         s.timestamps.begin() + static_cast<std::ptrdiff_t>(std::min(drop, s.timestamps.size())));
      s.segment.evict_prefix(new_base);
    }
    next = target;
  });
  return {};
}

void evict_for_capacity(VopexFile& file) {
  const uint64_t k = file.retention_excess(wall_nanos());
  if (k > 0) (void)file.compact_to(k);
}

}  // namespace zor::vopex
