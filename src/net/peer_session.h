// PeerSession: the record of one established session with one peer, shared
// by reference count between whoever sends and receives on it.
//
// It holds the session's receive cipher state (rx key, nonce prefix, replay
// window), the pool of builders that seal outgoing packets with the tx key,
// the route-hop keys, and the stream table. The receive cipher has one
// writer: the receive loop of the socket the session is registered with
// (net/session/), which also keeps the receive side of each stream. Times
// are coarse_now_nanos() readings (nanoseconds since 1970).
//
// StreamState: the sending side of one stream of a session. Its reliability
// mode (the retransmission record) is used under the stream's lock only;
// sequence numbers are taken by an atomic
// fetch-and-add starting at 0. Each state carries an epoch unique within its
// session, so a credit returned after the stream was closed and reopened
// under the same id never reaches the new stream.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "base/sharded_map.h"
#include "crypto/secret.h"
#include "net/peer_addr.h"
#include "wire/packet_cipher.h"
#include "wire/pool.h"
#include "wire/reliability.h"
#include "wire/session_keys.h"

namespace zor::net {

// The window (in packets) of the reliable mode of the link's and the
// mesh's implicit streams.
inline constexpr uint64_t IMPLICIT_STREAM_WINDOW = 128;

class StreamState {
 public:
  StreamState(uint64_t stream_id, uint64_t epoch, wire::ReliabilityMode mode, uint64_t now_ns);
  StreamState(const StreamState&) = delete;
  StreamState& operator=(const StreamState&) = delete;

  uint64_t stream_id() const noexcept { return stream_id_; }
  uint64_t epoch() const noexcept { return epoch_; }

  // f(ReliabilityMode&) under the stream's lock; returns f's result.
  template <class F>
  decltype(auto) with_mode(F&& f) {
    std::lock_guard<std::mutex> lk(lock_);
    return f(mode_);
  }

  // The next sequence number (0 first); stamps the last-send time.
  uint64_t next_sequence() noexcept;
  uint64_t sent_packets() const noexcept { return send_counter_.load(std::memory_order_relaxed); }
  uint64_t last_send_ns() const noexcept { return last_send_ns_.load(std::memory_order_relaxed); }

  // Stamps the last-receive time and raises the highest received sequence.
  void note_received(uint64_t sequence) noexcept;
  uint64_t last_recv_ns() const noexcept { return last_recv_ns_.load(std::memory_order_relaxed); }
  // Highest sequence received plus one; 0 before the first packet.
  uint64_t highest_received_plus_one() const noexcept { return highest_received_.load(std::memory_order_relaxed); }

  // Send credits of the stream (datagrams it may still have in flight).
  uint64_t credits() const noexcept { return credits_.load(std::memory_order_acquire); }
  void add_credits(uint64_t n) noexcept { credits_.fetch_add(n, std::memory_order_acq_rel); }
  // Takes n credits if that many are there.
  bool try_take_credits(uint64_t n) noexcept;

 private:
  std::mutex lock_;
  wire::ReliabilityMode mode_;  // guarded by lock_
  const uint64_t stream_id_;
  const uint64_t epoch_;
  std::atomic<uint64_t> send_counter_{0};
  std::atomic<uint64_t> last_send_ns_;
  std::atomic<uint64_t> last_recv_ns_;
  std::atomic<uint64_t> highest_received_{0};
  std::atomic<uint64_t> credits_{0};
};

class PeerSession {
 public:
  // A session from the keys of a finished handshake: receive state from
  // rx_key, `pool_size` (at least 1) builders keyed with tx_key carrying the
  // session id, active, both times set to now.
  static std::shared_ptr<PeerSession> create(const wire::SessionKeys& keys, const PeerAddr& peer, size_t pool_size,
                                             bool reliable);

  PeerSession(const PeerSession&) = delete;
  PeerSession& operator=(const PeerSession&) = delete;

  uint64_t session_id() const noexcept { return session_id_; }
  const PeerAddr& peer() const noexcept { return peer_; }
  bool reliable() const noexcept { return reliable_; }
  wire::PacketCipher& rx() noexcept { return rx_; }
  wire::PacketPool& pool() noexcept { return *pool_; }
  const std::shared_ptr<wire::PacketPool>& shared_pool() const noexcept { return pool_; }
  const crypto::Key32& route_hop_tx() const noexcept { return route_hop_tx_; }
  const crypto::Key32& route_hop_rx() const noexcept { return route_hop_rx_; }

  // The stream's state, created on first use with a reliable mode (window
  // IMPLICIT_STREAM_WINDOW) or fire-and-forget, per the session's flag.
  std::shared_ptr<StreamState> stream_state(uint64_t stream_id);
  // The stream's state if it exists.
  std::shared_ptr<StreamState> find_stream(uint64_t stream_id) const;
  // Removes the stream from the table; true when it was there.
  bool remove_stream(uint64_t stream_id);
  size_t stream_count() const { return streams_.len(); }

  std::atomic<bool> active{true};
  std::atomic<uint64_t> last_recv_ns;
  std::atomic<uint64_t> last_activity_ns;

  // Refreshes both times: an authenticated packet arrived.
  void note_authenticated_receive(uint64_t now_ns) noexcept {
    last_recv_ns.store(now_ns, std::memory_order_relaxed);
    last_activity_ns.store(now_ns, std::memory_order_relaxed);
  }

 private:
  PeerSession(const wire::SessionKeys& keys, const PeerAddr& peer, size_t pool_size, bool reliable, uint64_t now_ns);

  wire::PacketCipher rx_;
  std::shared_ptr<wire::PacketPool> pool_;
  crypto::Key32 route_hop_tx_;
  crypto::Key32 route_hop_rx_;
  ShardedMap<uint64_t, std::shared_ptr<StreamState>> streams_;
  std::atomic<uint64_t> next_epoch_{1};
  PeerAddr peer_;
  uint64_t session_id_;
  bool reliable_;
};

// The stream credits one queued datagram consumed. Released (dropped or
// release()d) while armed, it gives them back to the stream, but only if
// the stream still exists with the same epoch; a disarmed guard keeps them
// spent. Move-only.
class StreamCreditGuard {
 public:
  StreamCreditGuard() = default;
  StreamCreditGuard(std::shared_ptr<PeerSession> session, uint64_t stream_id, uint64_t epoch, uint32_t credits) noexcept
      : session_(std::move(session)), stream_id_(stream_id), epoch_(epoch), credits_(credits), armed_(true) {}
  StreamCreditGuard(StreamCreditGuard&& o) noexcept
      : session_(std::move(o.session_)),
        stream_id_(o.stream_id_),
        epoch_(o.epoch_),
        credits_(o.credits_),
        armed_(std::exchange(o.armed_, false)) {}
  StreamCreditGuard& operator=(StreamCreditGuard&& o) noexcept;
  StreamCreditGuard(const StreamCreditGuard&) = delete;
  StreamCreditGuard& operator=(const StreamCreditGuard&) = delete;
  ~StreamCreditGuard() { release(); }

  void disarm() noexcept { armed_ = false; }
  bool armed() const noexcept { return armed_; }
  uint32_t credits() const noexcept { return credits_; }
  uint64_t stream_id() const noexcept { return stream_id_; }
  // Returns the credits now if armed; the guard is then spent.
  void release() noexcept;

 private:
  std::shared_ptr<PeerSession> session_;
  uint64_t stream_id_ = 0;
  uint64_t epoch_ = 0;
  uint32_t credits_ = 0;
  bool armed_ = false;
};

}  // namespace zor::net
