#include "net/peer_session.h"

#include "base/duration.h"

namespace zor::net {

namespace {
// Sessions hold few streams; a handful of shards keeps the table small.
constexpr size_t kStreamTableShards = 8;

void raise_to(std::atomic<uint64_t>& v, uint64_t x) noexcept {
  uint64_t cur = v.load(std::memory_order_relaxed);
  while (cur < x && !v.compare_exchange_weak(cur, x, std::memory_order_relaxed)) {
  }
}
}  // namespace

StreamState::StreamState(uint64_t stream_id, uint64_t epoch, wire::ReliabilityMode mode,
                         uint64_t now_ns)
    : mode_(std::move(mode)), stream_id_(stream_id), epoch_(epoch), last_send_ns_(now_ns), last_recv_ns_(now_ns) {}

uint64_t StreamState::next_sequence() noexcept {
  last_send_ns_.store(coarse_now_nanos(), std::memory_order_relaxed);
  return send_counter_.fetch_add(1, std::memory_order_relaxed);
}

void StreamState::note_received(uint64_t sequence) noexcept {
  last_recv_ns_.store(coarse_now_nanos(), std::memory_order_relaxed);
  // Stored as sequence + 1 so that 0 can mean "nothing yet" (a sequence of
  // 2^64 - 1 saturates).
  raise_to(highest_received_, sequence == UINT64_MAX ? UINT64_MAX : sequence + 1);
}

bool StreamState::try_take_credits(uint64_t n) noexcept {
  uint64_t cur = credits_.load(std::memory_order_acquire);
  while (cur >= n) {
    if (credits_.compare_exchange_weak(cur, cur - n, std::memory_order_acq_rel)) return true;
  }
  return false;
}

PeerSession::PeerSession(const wire::SessionKeys& keys, const PeerAddr& peer, size_t pool_size, bool reliable,
                         uint64_t now_ns)
    : last_recv_ns(now_ns),
      last_activity_ns(now_ns),
      rx_(keys.rx_key, keys.session_id),
      pool_(wire::PacketPool::create(keys.tx_key, keys.session_id, pool_size == 0 ? 1 : pool_size)),
      route_hop_tx_(keys.route_hop_tx),
      route_hop_rx_(keys.route_hop_rx),
      streams_(kStreamTableShards),
      peer_(peer),
      session_id_(keys.session_id),
      reliable_(reliable) {}

std::shared_ptr<PeerSession> PeerSession::create(const wire::SessionKeys& keys, const PeerAddr& peer,
                                                 size_t pool_size, bool reliable) {
  return std::shared_ptr<PeerSession>(new PeerSession(keys, peer, pool_size, reliable, coarse_now_nanos()));
}

std::shared_ptr<StreamState> PeerSession::stream_state(uint64_t stream_id) {
  if (auto found = streams_.get(stream_id)) return *found;
  return streams_.entry(stream_id, [&](auto& e) {
    return e.or_insert_with([&] {
      return std::make_shared<StreamState>(stream_id, next_epoch_.fetch_add(1, std::memory_order_relaxed),
                                           wire::make_reliability_mode(reliable_, IMPLICIT_STREAM_WINDOW),
                                           coarse_now_nanos());
    });
  });
}

std::shared_ptr<StreamState> PeerSession::find_stream(uint64_t stream_id) const {
  auto found = streams_.get(stream_id);
  return found ? *found : nullptr;
}

bool PeerSession::remove_stream(uint64_t stream_id) { return streams_.remove(stream_id).has_value(); }

StreamCreditGuard& StreamCreditGuard::operator=(StreamCreditGuard&& o) noexcept {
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

void StreamCreditGuard::release() noexcept {
  if (!std::exchange(armed_, false) || !session_) return;
  if (auto stream = session_->find_stream(stream_id_); stream && stream->epoch() == epoch_)
    stream->add_credits(credits_);
}

}  // namespace zor::net
