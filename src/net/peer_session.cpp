#include "net/peer_session.h"

#include <algorithm>

#include "base/duration.h"
#include "rt/time.h"

namespace zor::net {

namespace {
// Sessions hold few streams; a handful of shards keeps the table small.
constexpr size_t kStreamTableShards = 8;

// Process-wide source of session incarnations (0 is never handed out).
std::atomic<uint64_t> g_next_incarnation{1};

void raise_to(std::atomic<uint64_t>& v, uint64_t x) noexcept {
  uint64_t cur = v.load(std::memory_order_relaxed);
  while (cur < x && !v.compare_exchange_weak(cur, x, std::memory_order_relaxed)) {
  }
}

// Counters never wrap: additions stop at the largest value, subtractions at 0.
// Returns the new value.
uint64_t saturating_add_fetch(std::atomic<uint64_t>& v, uint64_t n) noexcept {
  uint64_t cur = v.load(std::memory_order_relaxed);
  uint64_t next;
  do {
    next = cur > UINT64_MAX - n ? UINT64_MAX : cur + n;
  } while (!v.compare_exchange_weak(cur, next, std::memory_order_relaxed));
  return next;
}
void saturating_add(std::atomic<uint64_t>& v, uint64_t n) noexcept { (void)saturating_add_fetch(v, n); }
void saturating_sub(std::atomic<uint64_t>& v, uint64_t n) noexcept {
  uint64_t cur = v.load(std::memory_order_relaxed);
  while (!v.compare_exchange_weak(cur, cur > n ? cur - n : 0, std::memory_order_relaxed)) {
  }
}

StreamSettings implicit_settings(bool reliable) { return StreamSettings{.reliable = reliable}; }

}  // namespace

std::string_view CreditRefusal::display() const noexcept {
  switch (kind) {
    case Kind::NoCredit:
      return "no stream credit";
    case Kind::NoSuchStream:
      return "no such stream";
    case Kind::Superseded:
      return "session superseded";
  }
  return "no stream credit";
}

// ---- StreamState ----

StreamState::StreamState(uint64_t stream_id, uint64_t epoch, const StreamSettings& settings, uint64_t now_ns)
    : mode_(wire::make_reliability_mode(settings.reliable, stream_window_packets(settings.window_bytes))),
      stream_id_(stream_id),
      epoch_(epoch),
      tx_window_(settings.window_bytes),
      fairness_weight_(std::max<uint8_t>(settings.fairness_weight, 1)),
      reliable_(settings.reliable),
      last_activity_ns_(now_ns),
      last_recv_ns_(now_ns),
      tx_credit_remaining_(settings.window_bytes),
      fire_loss_horizon_ns_(settings.fire_loss_horizon_ns) {}

bool StreamState::upgrade_to_reliable(bool from_peer, uint64_t base) {
  // The common case without the lock: nothing left to change.
  if (reliable() && (!from_peer || reliable_by_peer())) return false;
  std::lock_guard<std::mutex> lk(lock_);
  if (reliable_.load(std::memory_order_relaxed)) {
    if (!from_peer || reliable_by_peer_.exchange(true, std::memory_order_acq_rel)) return false;
    reliable_from_.store(base, std::memory_order_release);
    return wire::advance_receive_base(mode_, base);
  }
  std::optional<uint64_t> from;
  if (from_peer) from = base;
  mode_ = wire::upgraded_to_reliable(mode_, stream_window_packets(tx_window_), from);
  reliable_from_.store(wire::receive_position(mode_).value_or(0), std::memory_order_release);
  reliable_by_peer_.store(from_peer, std::memory_order_release);
  reliable_.store(true, std::memory_order_release);
  return true;
}

uint64_t StreamState::next_sequence() noexcept {
  last_activity_ns_.store(coarse_now_nanos(), std::memory_order_relaxed);
  return tx_seq_.fetch_add(1, std::memory_order_relaxed);
}

void StreamState::note_received(uint64_t sequence) noexcept {
  last_recv_ns_.store(coarse_now_nanos(), std::memory_order_relaxed);
  // Stored as sequence + 1 so that 0 can mean "nothing yet" (a sequence of
  // 2^64 - 1 saturates).
  raise_to(highest_received_, sequence == UINT64_MAX ? UINT64_MAX : sequence + 1);
}

uint64_t StreamState::charge(uint32_t credits) noexcept {
  if (tx_window_ != 0 && credits != 0) {
    uint32_t r = tx_credit_remaining_.load(std::memory_order_relaxed);
    while (!tx_credit_remaining_.compare_exchange_weak(r, r >= credits ? r - credits : 0, std::memory_order_seq_cst)) {
    }
    if (r < credits) saturating_add(tx_credit_deficit_, credits - r);
    mark_fire_send(saturating_add_fetch(tx_credit_charged_, credits));
  }
  return next_sequence();
}

std::optional<uint64_t> StreamState::try_reserve(uint32_t credits, uint64_t packets) noexcept {
  if (tx_window_ != 0) {
    uint32_t r = tx_credit_remaining_.load(std::memory_order_relaxed);
    bool reclaimed = false;
    do {
      if (r < credits) {
        // Short: credit of fire-and-forget sends past the loss horizon
        // comes back first (once).
        if (!reclaimed && send_marks() != 0) {
          reclaimed = true;
          if (reclaim_lost_credit(monotonic_nanos()) != 0) {
            r = tx_credit_remaining_.load(std::memory_order_relaxed);
            continue;
          }
        }
        backpressure_events_.fetch_add(1, std::memory_order_relaxed);
        return std::nullopt;
      }
    } while (!tx_credit_remaining_.compare_exchange_weak(r, r - credits, std::memory_order_seq_cst));
    mark_fire_send(saturating_add_fetch(tx_credit_charged_, credits));
  }
  last_activity_ns_.store(coarse_now_nanos(), std::memory_order_relaxed);
  return tx_seq_.fetch_add(std::max<uint64_t>(packets, 1), std::memory_order_relaxed);
}

void StreamState::return_credit(uint64_t credits) noexcept {
  if (tx_window_ == 0 || credits == 0) return;
  // The deficit is repaid first: those bytes were sent on credit the stream
  // never had.
  uint64_t d = tx_credit_deficit_.load(std::memory_order_relaxed);
  while (d != 0 && !tx_credit_deficit_.compare_exchange_weak(d, d - std::min(credits, d), std::memory_order_relaxed)) {
  }
  const uint64_t rest = credits - std::min(credits, d);
  if (rest != 0) {
    // Never above the window: a return can only undo a charge, and a charge
    // never took more than the window held.
    uint32_t r = tx_credit_remaining_.load(std::memory_order_relaxed);
    uint32_t next;
    do {
      next = static_cast<uint32_t>(std::min<uint64_t>(tx_window_, uint64_t{r} + std::min<uint64_t>(rest, tx_window_)));
    } while (next != r && !tx_credit_remaining_.compare_exchange_weak(r, next, std::memory_order_seq_cst));
  }
  wake_credit_waiters();
}

void StreamState::uncharge(uint32_t credits) noexcept {
  if (tx_window_ == 0) return;
  saturating_sub(tx_credit_charged_, credits);
  if (send_marks() == 0) return;
  // A mark above what is charged now would cover a later send's bytes.
  const uint64_t charged = tx_credit_charged();
  std::lock_guard<std::mutex> lk(marks_lock_);
  const size_t n = send_mark_count_.load(std::memory_order_relaxed);
  for (size_t i = 0; i < n; ++i) {
    SendMark& m = (*marks_)[(marks_head_ + i) % kMaxSendMarks];
    m.charged = std::min(m.charged, charged);
  }
}

void StreamState::mark_fire_send(uint64_t charged) noexcept {
  if (reliable()) return;
  const uint64_t now = monotonic_nanos();
  const uint64_t span = fire_loss_horizon_ns_ / 32;
  std::lock_guard<std::mutex> lk(marks_lock_);
  if (!marks_) marks_ = std::make_unique<std::array<SendMark, kMaxSendMarks>>();
  size_t n = send_mark_count_.load(std::memory_order_relaxed);
  if (n != 0) {
    SendMark& last = (*marks_)[(marks_head_ + n - 1) % kMaxSendMarks];
    if (now >= last.first_ns && now - last.first_ns <= span) {
      last.last_ns = std::max(last.last_ns, now);
      last.charged = std::max(last.charged, charged);
      return;
    }
  }
  if (n == kMaxSendMarks) {
    // The oldest folds into the next: the later instant, the larger total.
    SendMark& next = (*marks_)[(marks_head_ + 1) % kMaxSendMarks];
    const SendMark& oldest = (*marks_)[marks_head_];
    next.first_ns = std::min(next.first_ns, oldest.first_ns);
    next.charged = std::max(next.charged, oldest.charged);
    marks_head_ = (marks_head_ + 1) % kMaxSendMarks;
    --n;
  }
  (*marks_)[(marks_head_ + n) % kMaxSendMarks] = SendMark{now, now, charged};
  send_mark_count_.store(n + 1, std::memory_order_relaxed);
}

uint64_t StreamState::reclaim_lost_credit(uint64_t now_ns) noexcept {
  if (tx_window_ == 0 || send_marks() == 0) return 0;
  uint64_t written_off = 0;
  {
    std::lock_guard<std::mutex> lk(marks_lock_);
    size_t n = send_mark_count_.load(std::memory_order_relaxed);
    while (n != 0) {
      const SendMark& m = (*marks_)[marks_head_];
      if (now_ns < m.last_ns || now_ns - m.last_ns < fire_loss_horizon_ns_) break;
      written_off = std::max(written_off, m.charged);
      marks_head_ = (marks_head_ + 1) % kMaxSendMarks;
      --n;
    }
    send_mark_count_.store(n, std::memory_order_relaxed);
  }
  return written_off == 0 ? 0 : raise_acked(written_off);
}

uint64_t StreamState::raise_acked(uint64_t consumed) noexcept {
  consumed = std::min(consumed, tx_credit_charged());
  uint64_t acked = tx_credit_acked_.load(std::memory_order_relaxed);
  while (acked < consumed) {
    if (tx_credit_acked_.compare_exchange_weak(acked, consumed, std::memory_order_relaxed)) {
      const uint64_t increase = consumed - acked;
      return_credit(increase);
      return increase;
    }
  }
  return 0;
}

uint64_t StreamState::apply_credit_grant(uint64_t cumulative_consumed) noexcept {
  credit_grants_received_.fetch_add(1, std::memory_order_relaxed);
  if (tx_window_ == 0) return 0;
  return raise_acked(cumulative_consumed);
}

uint64_t StreamState::account_received(uint64_t wire_size) noexcept {
  saturating_add(rx_allowance_, wire_size);
  uint64_t cur = rx_bytes_received_.load(std::memory_order_relaxed);
  uint64_t next;
  do {
    next = cur > UINT64_MAX - wire_size ? UINT64_MAX : cur + wire_size;
  } while (!rx_bytes_received_.compare_exchange_weak(cur, next, std::memory_order_relaxed));
  rx_accounted_at_ns_.store(monotonic_nanos(), std::memory_order_relaxed);
  return next;
}

void StreamState::raise_rx_seq(uint64_t sequence) noexcept { raise_to(rx_seq_, sequence); }

void StreamState::publish_receive_report(const ReceiveReport& r) {
  {
    std::lock_guard<std::mutex> lk(report_lock_);
    if (!report_) {
      report_ = std::make_unique<ReceiveReport>(r);
    } else {
      *report_ = r;
    }
  }
  has_report_.store(true, std::memory_order_release);
}

StreamState::ReceiveReport StreamState::receive_report() const {
  std::lock_guard<std::mutex> lk(report_lock_);
  return report_ ? *report_ : ReceiveReport{};
}

bool StreamState::take_receive_reset() noexcept {
  const uint64_t requested = rx_resets_requested_.load(std::memory_order_acquire);
  if (requested == rx_resets_applied_) return false;
  rx_resets_applied_ = requested;
  rx_seq_.store(0, std::memory_order_relaxed);
  return true;
}

void StreamState::mark_closed() noexcept {
  closed_.store(true, std::memory_order_seq_cst);
  wake_credit_waiters();
}

void StreamState::wake_credit_waiters() noexcept {
  // Pairs with wait_for_stream_credit: it counts itself, takes its ticket and
  // then reads the credit, all sequentially consistent, so either it sees
  // this return or this load sees it and the signal reaches its ticket.
  if (credit_waiters_.load(std::memory_order_seq_cst) != 0) credit_signal_.notify_waiters();
}

rt::Task<Result<void, CreditStalled>> wait_for_stream_credit(std::shared_ptr<StreamState> stream, uint32_t credits,
                                                              std::chrono::steady_clock::time_point deadline) {
  // Counted for the whole wait, also when the caller drops it.
  struct Counted {
    std::atomic<uint64_t>& n;
    explicit Counted(std::atomic<uint64_t>& c) : n(c) { n.fetch_add(1, std::memory_order_seq_cst); }
    ~Counted() { n.fetch_sub(1, std::memory_order_seq_cst); }
    Counted(const Counted&) = delete;
    Counted& operator=(const Counted&) = delete;
  };
  Counted counted(stream->credit_waiters_);
  for (;;) {
    const rt::Notify::Ticket ticket = stream->credit_signal_.ticket();
    if (stream->closed() || stream->has_credit(credits)) co_return Result<void, CreditStalled>{};
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) co_return Err(CreditStalled{});
    // Woken or not, the condition is looked at again: credit that came back
    // just as the deadline passed is still used.
    auto woken = co_await rt::timeout(std::chrono::nanoseconds(deadline - now), stream->credit_signal_.notified(ticket));
    (void)woken;
  }
}

// ---- PeerSession ----

PeerSession::PeerSession(const wire::SessionKeys& keys, const PeerAddr& peer, size_t pool_size, bool reliable,
                         uint64_t now_ns)
    : last_recv_ns(now_ns),
      last_activity_ns(now_ns),
      rx_(keys.rx_key, keys.session_id),
      pool_(wire::PacketPool::create(keys.tx_key, keys.session_id, pool_size == 0 ? 1 : pool_size)),
      route_hop_tx_(keys.route_hop_tx),
      route_hop_rx_(keys.route_hop_rx),
      handshake_hash_(keys.handshake_hash),
      streams_(kStreamTableShards),
      tombstones_(kStreamTableShards),
      peer_(peer),
      session_id_(keys.session_id),
      incarnation_(g_next_incarnation.fetch_add(1, std::memory_order_relaxed)),
      reliable_(reliable) {}

std::shared_ptr<PeerSession> PeerSession::create(const wire::SessionKeys& keys, const PeerAddr& peer,
                                                 size_t pool_size, bool reliable) {
  return std::shared_ptr<PeerSession>(new PeerSession(keys, peer, pool_size, reliable, coarse_now_nanos()));
}

std::shared_ptr<StreamState> PeerSession::make_stream(uint64_t stream_id, const StreamSettings& settings) {
  StreamSettings s = settings;
  s.fire_loss_horizon_ns = fire_loss_horizon_ns_.load(std::memory_order_relaxed);
  return std::make_shared<StreamState>(stream_id, next_epoch_.fetch_add(1, std::memory_order_relaxed), s,
                                       coarse_now_nanos());
}

std::shared_ptr<StreamState> PeerSession::stream_state(uint64_t stream_id) {
  if (auto found = streams_.get(stream_id)) return *found;
  return streams_.entry(stream_id, [&](auto& e) {
    return e.or_insert_with([&] { return make_stream(stream_id, implicit_settings(reliable_)); });
  });
}

uint64_t PeerSession::ensure_stream(uint64_t stream_id, const StreamSettings& settings) {
  // An existing stream keeps its settings (the first open wins); the one
  // change a later open makes is the switch to reliable delivery.
  if (auto found = find_stream(stream_id)) {
    if (settings.reliable) found->upgrade_to_reliable(false, 0);
    return found->epoch();
  }
  // The epoch is taken under the shard's exclusive lock, so of two racing
  // creators one inserts and both read its epoch.
  return streams_.entry(stream_id, [&](auto& e) {
    auto& stream = e.or_insert_with([&] { return make_stream(stream_id, settings); });
    if (settings.reliable) stream->upgrade_to_reliable(false, 0);
    return stream->epoch();
  });
}

std::shared_ptr<StreamState> PeerSession::find_stream(uint64_t stream_id) const {
  auto found = streams_.get(stream_id);
  return found ? *found : nullptr;
}

bool PeerSession::remove_stream(uint64_t stream_id) {
  auto removed = streams_.remove(stream_id);
  if (!removed) return false;
  (*removed)->mark_closed();
  return true;
}

size_t PeerSession::sweep_streams(Duration idle_limit, uint64_t max_streams, uint64_t now_ns) {
  const uint64_t limit = idle_limit.as_nanos_saturating();
  // Removes one stream (if `expect_last` is given, only while its last
  // activity is still that value) and leaves its tombstone.
  const auto dispose = [&](uint64_t id, std::optional<uint64_t> expect_last) {
    std::shared_ptr<StreamState> removed;
    if (expect_last) {
      auto taken = streams_.remove_if(id, [&](const std::shared_ptr<StreamState>& st) {
        return st->last_activity_ns() == *expect_last;
      });
      if (!taken) return false;
      removed = std::move(*taken);
    } else {
      auto taken = streams_.remove(id);
      if (!taken) return false;
      removed = std::move(*taken);
    }
    mark_stream_closed(id, monotonic_nanos());
    removed->mark_closed();
    const bool pending = removed->with_mode([](wire::ReliabilityMode& m) { return wire::has_unacked(m); });
    if (pending) {
      std::lock_guard<std::mutex> lk(small_lock_);
      if (std::find(evicted_with_pending_.begin(), evicted_with_pending_.end(), id) == evicted_with_pending_.end()) {
        evicted_with_pending_.push_back(id);
      }
    }
    return true;
  };
  std::vector<uint64_t> idle;
  streams_.for_each([&](uint64_t id, const std::shared_ptr<StreamState>& st) {
    const uint64_t last = st->last_activity_ns();
    const uint64_t age = now_ns > last ? now_ns - last : 0;
    if (age > limit) idle.push_back(id);
  });
  size_t closed = 0;
  for (const uint64_t id : idle) closed += dispose(id, std::nullopt) ? 1 : 0;
  // Cap phase: the least recently active first (the first met on a tie);
  // a stream used since the scan stays and the count is taken again.
  while (streams_.len() > max_streams) {
    std::optional<std::pair<uint64_t, uint64_t>> oldest;  // (last activity, id)
    streams_.for_each([&](uint64_t id, const std::shared_ptr<StreamState>& st) {
      const uint64_t last = st->last_activity_ns();
      if (!oldest || last < oldest->first) oldest = std::pair{last, id};
    });
    if (!oldest) break;
    closed += dispose(oldest->second, oldest->first) ? 1 : 0;
  }
  return closed;
}

size_t PeerSession::evict_streams(Duration idle_limit, uint64_t max_streams) {
  const size_t n = sweep_streams(idle_limit, max_streams, coarse_now_nanos());
  sweep_tombstones(monotonic_nanos());
  return n;
}

std::shared_ptr<StreamState> PeerSession::stream_with(uint64_t stream_id, const StreamSettings& settings) {
  if (auto found = streams_.get(stream_id)) return *found;
  return streams_.entry(stream_id, [&](auto& e) { return e.or_insert_with([&] { return make_stream(stream_id, settings); }); });
}

void PeerSession::give_back_sequence(uint64_t stream_id, uint64_t epoch, uint64_t sequence) noexcept {
  auto stream = find_stream(stream_id);
  if (!stream || stream->epoch() != epoch) return;
  uint64_t expected = sequence + 1;
  stream->tx_seq_.compare_exchange_strong(expected, sequence, std::memory_order_relaxed);
}

uint64_t PeerSession::end_streams() {
  uint64_t unacked = 0;
  std::vector<std::shared_ptr<StreamState>> all;
  streams_.for_each([&](uint64_t, const std::shared_ptr<StreamState>& st) { all.push_back(st); });
  for (const auto& st : all) {
    unacked += st->with_mode([](wire::ReliabilityMode& m) -> uint64_t {
      const auto* r = std::get_if<wire::ReliableMode>(&m);
      return r ? r->in_flight() : 0;
    });
    st->mark_closed();
  }
  return unacked;
}

bool PeerSession::close_stream_if_epoch(uint64_t stream_id, uint64_t epoch, uint64_t closed_at_ns) {
  auto removed =
      streams_.remove_if(stream_id, [&](const std::shared_ptr<StreamState>& st) { return st->epoch() == epoch; });
  if (!removed) return false;
  mark_stream_closed(stream_id, closed_at_ns);
  (*removed)->mark_closed();
  return true;
}

void PeerSession::mark_stream_closed(uint64_t stream_id, uint64_t closed_at_ns) {
  tombstones_.insert(stream_id, closed_at_ns);
}

bool PeerSession::stream_recently_closed(uint64_t stream_id, uint64_t now_ns) {
  auto at = tombstones_.get(stream_id);
  if (!at) return false;
  if (now_ns < *at || now_ns - *at < kTombstoneLifetimeNs) return true;
  (void)tombstones_.remove_if(stream_id, [&](const uint64_t& v) { return v == *at; });
  return false;
}

void PeerSession::sweep_tombstones(uint64_t now_ns) {
  std::vector<std::pair<uint64_t, uint64_t>> old;
  tombstones_.for_each([&](uint64_t id, const uint64_t& at) {
    if (now_ns >= at && now_ns - at >= kTombstoneLifetimeNs) old.emplace_back(id, at);
  });
  for (const auto& [id, at] : old) (void)tombstones_.remove_if(id, [&](const uint64_t& v) { return v == at; });
}

std::vector<uint64_t> PeerSession::evicted_with_pending() const {
  std::lock_guard<std::mutex> lk(small_lock_);
  return evicted_with_pending_;
}

void PeerSession::queue_reset(uint64_t stream_id) {
  std::lock_guard<std::mutex> lk(small_lock_);
  pending_resets_.push_back(stream_id);
}

std::vector<uint64_t> PeerSession::take_pending_resets() {
  std::lock_guard<std::mutex> lk(small_lock_);
  return std::exchange(pending_resets_, {});
}

StreamCreditGuard PeerSession::record_stream_send(uint64_t stream_id, uint32_t credits) {
  struct Taken {
    uint64_t epoch;
    uint64_t sequence;
  };
  const auto take = [credits](const std::shared_ptr<StreamState>& s) { return Taken{s->epoch(), s->charge(credits)}; };
  // An existing stream (every send but the first) needs only the shared lock.
  std::optional<Taken> taken = streams_.read(stream_id, take);
  if (!taken) {
    taken = streams_.entry(stream_id, [&](auto& e) {
      return take(e.or_insert_with([&] { return make_stream(stream_id, implicit_settings(reliable_)); }));
    });
  }
  return StreamCreditGuard(shared_from_this(), stream_id, taken->epoch, taken->sequence, credits);
}

Result<StreamReservation, CreditRefusal> PeerSession::try_reserve_stream_credit(uint64_t stream_id, uint32_t credits) {
  struct Taken {
    uint64_t epoch;
    std::optional<uint64_t> sequence;
  };
  auto taken = streams_.read(stream_id, [credits](const std::shared_ptr<StreamState>& s) {
    return Taken{s->epoch(), s->try_reserve(credits, 1)};
  });
  if (!taken) return Err(CreditRefusal{CreditRefusal::Kind::NoSuchStream});
  if (!taken->sequence) return Err(CreditRefusal{CreditRefusal::Kind::NoCredit});
  return StreamReservation{*taken->sequence,
                           StreamCreditReservation(shared_from_this(), stream_id, taken->epoch, credits)};
}

Result<StreamBatchReservation, CreditRefusal> PeerSession::try_reserve_stream_batch(uint64_t incarnation,
                                                                                    uint64_t stream_id, uint64_t epoch,
                                                                                    uint32_t credits, uint32_t packets,
                                                                                    bool want_first) {
  if (incarnation != incarnation_) return Err(CreditRefusal{CreditRefusal::Kind::Superseded});
  enum class Outcome { Granted, NoSuchStream, NoCredit };
  struct Taken {
    Outcome outcome = Outcome::NoSuchStream;
    uint64_t sequence = 0;
    bool was_first = false;
  };
  auto taken = streams_.read(stream_id, [&](const std::shared_ptr<StreamState>& s) {
    Taken t;
    if (s->epoch() != epoch) return t;
    auto seq = s->try_reserve(credits, packets);
    if (!seq) {
      t.outcome = Outcome::NoCredit;
      return t;
    }
    t.outcome = Outcome::Granted;
    t.sequence = *seq;
    if (want_first) {
      uint64_t unset = UINT64_MAX;
      t.was_first = s->first_tx_seq_.compare_exchange_strong(unset, *seq, std::memory_order_relaxed);
    }
    return t;
  });
  if (!taken || taken->outcome == Outcome::NoSuchStream) return Err(CreditRefusal{CreditRefusal::Kind::NoSuchStream});
  if (taken->outcome == Outcome::NoCredit) return Err(CreditRefusal{CreditRefusal::Kind::NoCredit});
  return StreamBatchReservation{taken->was_first, taken->sequence,
                                StreamCreditReservation(shared_from_this(), stream_id, epoch, credits)};
}

// ---- StreamCreditGuard, StreamCreditReservation ----

StreamCreditGuard& StreamCreditGuard::operator=(StreamCreditGuard&& o) noexcept {
  if (this != &o) {
    release();
    session_ = std::move(o.session_);
    stream_id_ = o.stream_id_;
    epoch_ = o.epoch_;
    sequence_ = o.sequence_;
    credits_ = o.credits_;
    armed_ = std::exchange(o.armed_, false);
  }
  return *this;
}

void StreamCreditGuard::release() noexcept {
  if (!std::exchange(armed_, false) || !session_) return;
  auto stream = session_->find_stream(stream_id_);
  if (!stream || stream->epoch() != epoch_) return;
  stream->uncharge(credits_);
  // The number goes back only while it is still the last one taken; a
  // later send keeps its own and this one stays a gap.
  uint64_t expected = sequence_ + 1;
  stream->tx_seq_.compare_exchange_strong(expected, sequence_, std::memory_order_relaxed);
  stream->return_credit(credits_);
}

StreamCreditReservation& StreamCreditReservation::operator=(StreamCreditReservation&& o) noexcept {
  if (this != &o) {
    release();
    session_ = std::move(o.session_);
    stream_id_ = o.stream_id_;
    epoch_ = o.epoch_;
    credits_ = o.credits_;
    armed_ = std::exchange(o.armed_, false);
  }
  return *this;
}

void StreamCreditReservation::release() noexcept {
  if (!std::exchange(armed_, false) || !session_) return;
  auto stream = session_->find_stream(stream_id_);
  if (!stream || stream->epoch() != epoch_) return;
  stream->uncharge(credits_);
  stream->return_credit(credits_);
}

}  // namespace zor::net
