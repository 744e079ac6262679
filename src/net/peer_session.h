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
// StreamState: the sending side of one stream of a session.
//   - Sequence numbers: `tx_seq` is the next one; a send takes the current
//     value and adds 1 (a batch adds its packet count). A send that fails
//     gives its number back only if no later send took one since.
//   - Byte credit: a stream with a window (`tx_window` bytes, 0 = no credit
//     accounting) may have at most that many bytes charged and not yet
//     reported consumed by the receiver. `tx_credit_remaining` is the credit
//     available now and never exceeds `tx_window`. An unconditional charge
//     larger than the credit empties it and records the shortfall in
//     `tx_credit_deficit`; credit that comes back (a grant from the receiver
//     or the release of a failed send) repays the deficit before it raises
//     `tx_credit_remaining`. Hence deficit > 0 only while the credit is 0
//     (between concurrent updates it may be transiently otherwise).
//   - Epoch: unique within the session, so a guard or reservation taken on
//     a stream that was then closed and reopened under the same id never
//     touches the new stream.
//   - Credit signal: every return of credit, and the close, wake the tasks
//     parked in wait_for_stream_credit on this stream.
//   - Lost fire-and-forget credit: a fire-and-forget receiver reports the
//     bytes it received, so a packet lost on the way is never reported and
//     its credit would be gone for good. Every charge while the stream is
//     fire-and-forget leaves a send mark (instant, charged total); once a
//     mark is older than the stream's loss horizon, each of its bytes has
//     either been reported or is lost, and credit is returned up to its
//     charged total (never above what the receiver may still report: the
//     acknowledged count only rises, and a later report below it returns
//     nothing). A reliable stream's packets are resent until acknowledged,
//     so a reliable charge leaves no mark.
// All counters are lock-free atomics; the reliability mode is used under the
// stream's lock only.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>

#include "base/duration.h"
#include "base/error.h"
#include "base/sharded_map.h"
#include "crypto/secret.h"
#include "net/hop_window.h"
#include "net/peer_addr.h"
#include "rt/sync.h"
#include "rt/task.h"
#include "wire/packet_cipher.h"
#include "wire/pool.h"
#include "wire/reliability.h"
#include "wire/session_keys.h"

#include <array>
#include <vector>

namespace zor::net {

// The send window, in bytes, of a stream created without an explicit open.
inline constexpr uint32_t DEFAULT_STREAM_WINDOW_BYTES = 65536;

// How long after a fire-and-forget send its credit is returned whether or
// not the receiver reported it (see the top of this file): far beyond a
// round trip and the receiver's acknowledgement delay, so a packet still on
// its way is not written off.
inline constexpr uint64_t DEFAULT_FIRE_LOSS_HORIZON_NS = 1'000'000'000;

// The reliable mode's window in packets for a send window of `window_bytes`:
// 32 packets when the stream tracks no credit (0), otherwise one packet per
// 512 bytes, at least 32 and at most 16,384.
constexpr uint64_t stream_window_packets(uint32_t window_bytes) noexcept {
  if (window_bytes == 0) return 32;
  const uint64_t p = window_bytes / 512;
  return p < 32 ? 32 : (p > 16384 ? 16384 : p);
}

// The window (in packets) of the reliable mode of the link's and the
// mesh's implicit streams.
inline constexpr uint64_t IMPLICIT_STREAM_WINDOW = stream_window_packets(DEFAULT_STREAM_WINDOW_BYTES);

// Settings of a stream at its creation. A stream that exists keeps its own:
// the first open wins.
struct StreamSettings {
  bool reliable = false;
  uint8_t fairness_weight = 1;  // stored as at least 1
  uint32_t window_bytes = DEFAULT_STREAM_WINDOW_BYTES;  // 0 = no credit accounting
  // Nanoseconds; a stream made by its session takes the session's.
  uint64_t fire_loss_horizon_ns = DEFAULT_FIRE_LOSS_HORIZON_NS;
};

// The wait of a sender whose reservation was refused for lack of credit
// (wait_for_stream_credit) failed: the deadline passed without credit.
struct CreditStalled {
  std::string_view display() const noexcept {
    return "stream credit stalled: receiver granted no credit within the send budget";
  }
};

class StreamState {
 public:
  StreamState(uint64_t stream_id, uint64_t epoch, const StreamSettings& settings, uint64_t now_ns);
  StreamState(const StreamState&) = delete;
  StreamState& operator=(const StreamState&) = delete;

  uint64_t stream_id() const noexcept { return stream_id_; }
  uint64_t epoch() const noexcept { return epoch_; }
  bool reliable() const noexcept { return reliable_.load(std::memory_order_acquire); }
  uint8_t fairness_weight() const noexcept { return fairness_weight_; }
  // Set once the peer's own reliable frames switched (or confirmed) the
  // stream; the sequence its reliable delivery counts from.
  bool reliable_by_peer() const noexcept { return reliable_by_peer_.load(std::memory_order_acquire); }
  uint64_t reliable_from() const noexcept { return reliable_from_.load(std::memory_order_acquire); }

  // Switches a fire-and-forget stream to reliable delivery, or adopts the
  // peer's reliable sequence base. `from_peer` false (a local open asking
  // for reliability): a fire-and-forget stream becomes reliable from the
  // last sequence it saw; a reliable one is left alone. `from_peer` true
  // (an inbound frame with the reliable flag, sequence `base`): a
  // fire-and-forget stream becomes reliable from `base`; a reliable one
  // advances its receive base to `base` the first time only. True when the
  // stream changed. A reliable stream never goes back.
  bool upgrade_to_reliable(bool from_peer, uint64_t base);

  // f(ReliabilityMode&) under the stream's lock; returns f's result.
  template <class F>
  decltype(auto) with_mode(F&& f) {
    std::lock_guard<std::mutex> lk(lock_);
    return f(mode_);
  }

  // Takes the next sequence number without charging credit (0 first) and
  // stamps the last-activity time.
  uint64_t next_sequence() noexcept;
  // The next sequence number a send will take.
  uint64_t tx_seq() const noexcept { return tx_seq_.load(std::memory_order_relaxed); }
  // The first sequence number of the first batch reservation that asked to
  // record it; all-ones until then.
  uint64_t first_tx_seq() const noexcept { return first_tx_seq_.load(std::memory_order_relaxed); }
  // Creation or last accounted send (coarse_now_nanos()).
  uint64_t last_activity_ns() const noexcept { return last_activity_ns_.load(std::memory_order_relaxed); }

  // Stamps the last-receive time and raises the highest received sequence.
  void note_received(uint64_t sequence) noexcept;
  uint64_t last_recv_ns() const noexcept { return last_recv_ns_.load(std::memory_order_relaxed); }
  // Highest sequence received plus one; 0 before the first packet.
  uint64_t highest_received_plus_one() const noexcept { return highest_received_.load(std::memory_order_relaxed); }

  // Byte credit (see the top of this file). Bytes, except the event counts.
  uint32_t tx_window() const noexcept { return tx_window_; }
  uint32_t tx_credit_remaining() const noexcept { return tx_credit_remaining_.load(std::memory_order_acquire); }
  uint64_t tx_credit_charged() const noexcept { return tx_credit_charged_.load(std::memory_order_relaxed); }
  uint64_t tx_credit_acked() const noexcept { return tx_credit_acked_.load(std::memory_order_relaxed); }
  uint64_t tx_credit_deficit() const noexcept { return tx_credit_deficit_.load(std::memory_order_relaxed); }
  // Reservations refused for lack of credit.
  uint64_t backpressure_events() const noexcept { return backpressure_events_.load(std::memory_order_relaxed); }
  uint64_t credit_grants_received() const noexcept { return credit_grants_received_.load(std::memory_order_relaxed); }
  uint64_t credit_grants_sent() const noexcept { return credit_grants_sent_.load(std::memory_order_relaxed); }
  void note_credit_grant_sent() noexcept { credit_grants_sent_.fetch_add(1, std::memory_order_relaxed); }

  // True when a reservation of `credits` bytes would be granted now (always
  // for a stream without a window).
  bool has_credit(uint32_t credits) const noexcept { return tx_window_ == 0 || tx_credit_remaining() >= credits; }

  // A credit grant from the receiver: `cumulative_consumed` is the total of
  // bytes it reports consumed on this stream. Counts the grant; on a stream
  // with a window raises `tx_credit_acked` to min(cumulative_consumed,
  // tx_credit_charged) and returns the increase as credit (deficit first,
  // then credit up to the window). Returns the increase; a repeated or
  // older total returns 0.
  uint64_t apply_credit_grant(uint64_t cumulative_consumed) noexcept;

  // Returns the credit of fire-and-forget sends whose marks are older than
  // the loss horizon at monotonic instant `now_ns` (see the top of this
  // file): tx_credit_acked rises to their charged total (at most
  // tx_credit_charged) and the increase is returned as credit. Returns the
  // increase. Called by a reservation short of credit and by the node's
  // periodic stream pass.
  uint64_t reclaim_lost_credit(uint64_t now_ns) noexcept;
  // Send marks not yet past the loss horizon (at most kMaxSendMarks).
  size_t send_marks() const noexcept { return send_mark_count_.load(std::memory_order_relaxed); }
  uint64_t fire_loss_horizon_ns() const noexcept { return fire_loss_horizon_ns_; }
  static constexpr size_t kMaxSendMarks = 64;

  // Tasks parked in wait_for_stream_credit on this stream now.
  uint64_t credit_waiters() const noexcept { return credit_waiters_.load(std::memory_order_relaxed); }

  // Removed from its session's table: waiters are woken and find it closed.
  bool closed() const noexcept { return closed_.load(std::memory_order_acquire); }

  // ---- receive side, kept by the mesh's stream receive gate ----
  //
  // The receive window (bytes, 0 = no receive accounting) and the running
  // count of bytes received (each accounted packet adds its payload plus
  // 84), which acknowledgements report to the sender as credit. The
  // reorder limit bounds the bytes held out of order.
  static constexpr uint32_t kReceiveWindow = 65536;
  static constexpr uint32_t kReorderLimit = 65536;
  uint32_t rx_window() const noexcept { return kReceiveWindow; }
  uint32_t reorder_limit() const noexcept { return kReorderLimit; }
  uint64_t rx_bytes_received() const noexcept { return rx_bytes_received_.load(std::memory_order_relaxed); }
  uint64_t rx_allowance() const noexcept { return rx_allowance_.load(std::memory_order_relaxed); }
  // Adds one accounted packet's wire size; returns the new total.
  uint64_t account_received(uint64_t wire_size) noexcept;
  // When the received-byte count last grew (monotonic_nanos()): the
  // repair pass repeats recent counts, so a lost acknowledgement never
  // leaves a sender waiting for credit it was given.
  uint64_t rx_accounted_at_ns() const noexcept { return rx_accounted_at_ns_.load(std::memory_order_relaxed); }
  // Highest stream sequence received (0 before the first and after a reset).
  uint64_t rx_seq() const noexcept { return rx_seq_.load(std::memory_order_relaxed); }
  void raise_rx_seq(uint64_t sequence) noexcept;

  // What this side has received, as the acknowledgement traffic reports it:
  // the cumulative position, the loss report (when a gap is open) and the
  // gap ranges beyond it (highest first). Written by the receive path after
  // each admitted packet of a reliable stream; read by the loops that send
  // acknowledgements and loss reports.
  struct ReceiveReport {
    uint64_t cumulative = 0;
    std::optional<wire::LossReport> loss;
    std::array<wire::AckRange, wire::MAX_SELECTIVE_ACK_RANGES> range_storage{};
    size_t range_count = 0;
    std::span<const wire::AckRange> ranges() const noexcept { return {range_storage.data(), range_count}; }
  };
  void publish_receive_report(const ReceiveReport& r);
  ReceiveReport receive_report() const;
  // Whether a receive report was ever published (a reliable receiver).
  bool has_receive_report() const noexcept { return has_report_.load(std::memory_order_acquire); }

  // The peer reset the stream: the receive path starts over at its next
  // packet. Requests are counted; the receive path applies each once.
  void request_receive_reset() noexcept { rx_resets_requested_.fetch_add(1, std::memory_order_acq_rel); }
  // True once per request not yet applied (receive path only).
  bool take_receive_reset() noexcept;
  // After an applied reset the next reliable packet sets the receive base
  // (the sender gave up what came before it). Receive path only.
  bool rx_resync_pending = false;

 private:
  friend class PeerSession;
  friend class StreamCreditGuard;
  friend class StreamCreditReservation;
  friend rt::Task<Result<void, CreditStalled>> wait_for_stream_credit(std::shared_ptr<StreamState>, uint32_t,
                                                                      std::chrono::steady_clock::time_point);

  // Charges `credits` unconditionally (overdrawing into the deficit) and
  // takes a sequence number; returns it.
  uint64_t charge(uint32_t credits) noexcept;
  // Takes `credits` only if that much credit is there (counting a refusal),
  // then advances tx_seq by `packets`; returns the first sequence number.
  std::optional<uint64_t> try_reserve(uint32_t credits, uint64_t packets) noexcept;
  // Returns `credits` bytes: repays the deficit first, then raises the
  // credit, never above the window. Wakes credit waiters.
  void return_credit(uint64_t credits) noexcept;
  // Un-charges `credits` bytes of a send that did not happen (no mark
  // stays above what is charged).
  void uncharge(uint32_t credits) noexcept;
  // Leaves the send mark of a fire-and-forget charge that brought the
  // charged total to `charged`.
  void mark_fire_send(uint64_t charged) noexcept;
  // Raises tx_credit_acked to `consumed` (at most tx_credit_charged) and
  // returns the increase as credit.
  uint64_t raise_acked(uint64_t consumed) noexcept;
  void mark_closed() noexcept;
  void wake_credit_waiters() noexcept;

  std::mutex lock_;
  wire::ReliabilityMode mode_;  // guarded by lock_
  const uint64_t stream_id_;
  const uint64_t epoch_;
  const uint32_t tx_window_;
  const uint8_t fairness_weight_;
  std::atomic<bool> reliable_;
  std::atomic<bool> reliable_by_peer_{false};
  std::atomic<uint64_t> reliable_from_{0};
  std::atomic<bool> closed_{false};
  std::atomic<uint64_t> tx_seq_{0};
  std::atomic<uint64_t> first_tx_seq_{UINT64_MAX};
  std::atomic<uint64_t> last_activity_ns_;
  std::atomic<uint64_t> last_recv_ns_;
  std::atomic<uint64_t> highest_received_{0};
  std::atomic<uint32_t> tx_credit_remaining_;
  std::atomic<uint64_t> tx_credit_charged_{0};
  std::atomic<uint64_t> tx_credit_acked_{0};
  std::atomic<uint64_t> tx_credit_deficit_{0};
  std::atomic<uint64_t> backpressure_events_{0};
  std::atomic<uint64_t> credit_grants_received_{0};
  std::atomic<uint64_t> credit_grants_sent_{0};
  // Tasks inside wait_for_stream_credit; a return of credit signals only
  // when there is one.
  std::atomic<uint64_t> credit_waiters_{0};
  rt::Notify credit_signal_;

  // Fire-and-forget send marks, oldest first: a mark stands for the sends
  // from `first_ns` to `last_ns` (spanning at most 1/32 of the horizon)
  // and the charged total after the last of them. Full, the two oldest
  // merge into the later one (its credit then returns later, never
  // earlier).
  struct SendMark {
    uint64_t first_ns = 0;
    uint64_t last_ns = 0;
    uint64_t charged = 0;
  };
  const uint64_t fire_loss_horizon_ns_;
  mutable std::mutex marks_lock_;
  // A ring, made at the first fire-and-forget mark (a reliable stream never
  // has one); guarded by marks_lock_.
  std::unique_ptr<std::array<SendMark, kMaxSendMarks>> marks_;
  size_t marks_head_ = 0;                        // guarded by marks_lock_
  std::atomic<size_t> send_mark_count_{0};       // written under marks_lock_

  std::atomic<uint64_t> rx_bytes_received_{0};
  std::atomic<uint64_t> rx_allowance_{kReceiveWindow};
  std::atomic<uint64_t> rx_accounted_at_ns_{0};
  std::atomic<uint64_t> rx_seq_{0};
  std::atomic<uint64_t> rx_resets_requested_{0};
  uint64_t rx_resets_applied_ = 0;  // receive path only
  mutable std::mutex report_lock_;
  // Made by the first publication: only a reliable receiver publishes.
  std::unique_ptr<ReceiveReport> report_;  // guarded by report_lock_
  std::atomic<bool> has_report_{false};
};

class StreamCreditGuard;
class StreamCreditReservation;

// Why a reservation was refused. The stream-send path maps each kind to its
// own error (backpressure, not connected, session superseded).
struct CreditRefusal {
  enum class Kind : uint8_t { NoCredit, NoSuchStream, Superseded };
  Kind kind;
  std::string_view display() const noexcept;
  friend bool operator==(const CreditRefusal&, const CreditRefusal&) = default;
};

// A granted single reservation: the sequence number it took.
struct StreamReservation;
// A granted batch reservation.
struct StreamBatchReservation;

class PeerSession : public std::enable_shared_from_this<PeerSession> {
 public:
  // A session from the keys of a finished handshake: receive state from
  // rx_key, `pool_size` (at least 1) builders keyed with tx_key carrying the
  // session id, active, both times set to now, a new incarnation.
  static std::shared_ptr<PeerSession> create(const wire::SessionKeys& keys, const PeerAddr& peer, size_t pool_size,
                                             bool reliable);

  PeerSession(const PeerSession&) = delete;
  PeerSession& operator=(const PeerSession&) = delete;

  uint64_t session_id() const noexcept { return session_id_; }
  // Unique per PeerSession object in this process: a stream handle opened on
  // one session instance is told apart from a later session with the peer.
  uint64_t incarnation() const noexcept { return incarnation_; }
  const PeerAddr& peer() const noexcept { return peer_; }
  bool reliable() const noexcept { return reliable_; }
  wire::PacketCipher& rx() noexcept { return rx_; }
  wire::PacketPool& pool() noexcept { return *pool_; }
  const std::shared_ptr<wire::PacketPool>& shared_pool() const noexcept { return pool_; }
  const crypto::Key32& route_hop_tx() const noexcept { return route_hop_tx_; }
  // The 32-byte handshake value both ends of this session hold (its first
  // 8 bytes are the session id): what a peer's signature binds to this one
  // session.
  const crypto::Digest32& handshake_hash() const noexcept { return handshake_hash_; }
  const crypto::Key32& route_hop_rx() const noexcept { return route_hop_rx_; }

  // The loss horizon (nanoseconds) of the fire-and-forget streams this
  // session makes from now on (DEFAULT_FIRE_LOSS_HORIZON_NS until set).
  void set_fire_loss_horizon(uint64_t ns) noexcept { fire_loss_horizon_ns_.store(ns, std::memory_order_relaxed); }

  // The stream's state, created on first use with the session's
  // reliability, a window of DEFAULT_STREAM_WINDOW_BYTES and weight 1.
  std::shared_ptr<StreamState> stream_state(uint64_t stream_id);
  // The stream exists afterwards; created with `settings` if it was missing
  // (an existing stream keeps its own). Returns the stream's epoch; two
  // racing creators insert one state and both get its epoch.
  uint64_t ensure_stream(uint64_t stream_id, const StreamSettings& settings);
  // The stream's state if it exists.
  std::shared_ptr<StreamState> find_stream(uint64_t stream_id) const;
  // Closes the stream: removes it from the table and wakes its credit
  // waiters. Guards and reservations that name it then change nothing.
  // True when it was there.
  bool remove_stream(uint64_t stream_id);
  size_t stream_count() const { return streams_.len(); }
  // The stream's state, created with `settings` when missing.
  std::shared_ptr<StreamState> stream_with(uint64_t stream_id, const StreamSettings& settings);
  // Gives a failed send's sequence number back to the stream with `epoch`,
  // only while it is still the last one taken.
  void give_back_sequence(uint64_t stream_id, uint64_t epoch, uint64_t sequence) noexcept;
  // f(stream id, state) for every stream, one shard's read lock at a time.
  template <class F>
  void for_each_stream(F&& f) const {
    streams_.for_each([&](uint64_t id, const std::shared_ptr<StreamState>& st) { f(id, st); });
  }

  // The session ended (replaced, evicted, shut down): every stream is
  // marked closed, so senders waiting for its credit wake and fail. Returns
  // the reliable packets still unacknowledged: lost with the session.
  uint64_t end_streams();

  // Removes the stream when it still has `epoch`: tombstoned at the
  // monotonic instant `closed_at_ns`, credit waiters woken. True when removed.
  bool close_stream_if_epoch(uint64_t stream_id, uint64_t epoch, uint64_t closed_at_ns);
  // Stream eviction: streams idle (wall clock, coarse_now_nanos()) for longer
  // than `idle_limit`, then the least recently active while more than
  // `max_streams` remain (a stream used between the scan and its removal
  // survives), then tombstones 2 s old or older. Every removal leaves a
  // tombstone; a removed stream with unacknowledged reliable data is
  // remembered in evicted_with_pending. Returns the streams removed.
  size_t evict_streams(Duration idle_limit, uint64_t max_streams);

  // ---- tombstones of closed streams (monotonic nanoseconds) ----
  static constexpr uint64_t kTombstoneLifetimeNs = 2'000'000'000;
  void mark_stream_closed(uint64_t stream_id, uint64_t closed_at_ns);
  // True while the stream was closed less than 2 s before `now_ns` (or the
  // close lies after it); an older tombstone is removed and gives false.
  bool stream_recently_closed(uint64_t stream_id, uint64_t now_ns);
  // Removes tombstones 2 s old or older.
  void sweep_tombstones(uint64_t now_ns);
  size_t tombstone_count() const { return tombstones_.len(); }
  // Streams evicted while they still had unacknowledged reliable data, each
  // once.
  std::vector<uint64_t> evicted_with_pending() const;

  // ---- stream control ----
  // The next sequence number of the session's control packets (taken by
  // every control packet, sent or not).
  uint64_t next_control_sequence() noexcept { return control_seq_.fetch_add(1, std::memory_order_relaxed); }
  // Stream ids queued for a reset notice to the peer.
  void queue_reset(uint64_t stream_id);
  std::vector<uint64_t> take_pending_resets();
  // Stream upkeep at wall-clock `now_ns`: closes every stream idle (since
  // its last accounted send, or its creation) for longer than `idle_limit`,
  // then, while more than `max_streams` remain, the least recently active.
  // Returns the number closed.
  size_t sweep_streams(Duration idle_limit, uint64_t max_streams, uint64_t now_ns);

  // An accounted send that never refuses: creates the stream if missing,
  // charges `credits` bytes (overdrawing into the deficit when the credit
  // is short) and takes a sequence number. The guard gives both back unless
  // it is disarmed after the transport took the packet.
  StreamCreditGuard record_stream_send(uint64_t stream_id, uint32_t credits);
  // All or nothing: takes `credits` bytes and one sequence number when that
  // much credit is there. A refusal counts one backpressure event and
  // changes nothing else.
  Result<StreamReservation, CreditRefusal> try_reserve_stream_credit(uint64_t stream_id, uint32_t credits);
  // As try_reserve_stream_credit for a batch of `packets` packets (at least
  // one sequence number is taken) on the stream's incarnation `epoch` of
  // this session's incarnation `incarnation`. With `want_first`, the first
  // batch that asks records its first sequence number in first_tx_seq.
  Result<StreamBatchReservation, CreditRefusal> try_reserve_stream_batch(uint64_t incarnation, uint64_t stream_id,
                                                                         uint64_t epoch, uint32_t credits,
                                                                         uint32_t packets, bool want_first);

  std::atomic<bool> active{true};
  std::atomic<uint64_t> last_recv_ns;
  std::atomic<uint64_t> last_activity_ns;

  // Hop-authenticated forwarding over this session: the replay window of
  // the hop counters it receives, the counter of the ones it sends.
  HopState hop;

  // Refreshes both times: an authenticated packet arrived.
  void note_authenticated_receive(uint64_t now_ns) noexcept {
    last_recv_ns.store(now_ns, std::memory_order_relaxed);
    last_activity_ns.store(now_ns, std::memory_order_relaxed);
  }

 private:
  PeerSession(const wire::SessionKeys& keys, const PeerAddr& peer, size_t pool_size, bool reliable, uint64_t now_ns);
  std::shared_ptr<StreamState> make_stream(uint64_t stream_id, const StreamSettings& settings);

  wire::PacketCipher rx_;
  std::shared_ptr<wire::PacketPool> pool_;
  crypto::Key32 route_hop_tx_;
  crypto::Key32 route_hop_rx_;
  crypto::Digest32 handshake_hash_;
  ShardedMap<uint64_t, std::shared_ptr<StreamState>> streams_;
  std::atomic<uint64_t> next_epoch_{1};
  std::atomic<uint64_t> fire_loss_horizon_ns_{DEFAULT_FIRE_LOSS_HORIZON_NS};
  ShardedMap<uint64_t, uint64_t> tombstones_;
  std::atomic<uint64_t> control_seq_{0};
  mutable std::mutex small_lock_;
  std::vector<uint64_t> pending_resets_;       // guarded by small_lock_
  std::vector<uint64_t> evicted_with_pending_;  // guarded by small_lock_
  PeerAddr peer_;
  uint64_t session_id_;
  uint64_t incarnation_;
  bool reliable_;
};

// The credit and sequence number of one accounted send
// (PeerSession::record_stream_send). Dropped or release()d while armed (the
// send failed, was abandoned, evicted or cancelled), it gives them back
// exactly once, and only to the stream with its epoch: the bytes repay the
// deficit first and then raise the credit, never above the window; the
// sequence number is given back only if no later send took one since. The
// sender disarms it once the transport took the packet, and the send then
// stays accounted. Move-only.
class StreamCreditGuard {
 public:
  StreamCreditGuard() = default;
  StreamCreditGuard(StreamCreditGuard&& o) noexcept
      : session_(std::move(o.session_)),
        stream_id_(o.stream_id_),
        epoch_(o.epoch_),
        sequence_(o.sequence_),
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
  uint64_t epoch() const noexcept { return epoch_; }
  // The sequence number the send took.
  uint64_t sequence() const noexcept { return sequence_; }
  // Returns the credit and sequence number now if armed; the guard is then
  // spent.
  void release() noexcept;

 private:
  friend class PeerSession;
  StreamCreditGuard(std::shared_ptr<PeerSession> session, uint64_t stream_id, uint64_t epoch, uint64_t sequence,
                    uint32_t credits) noexcept
      : session_(std::move(session)),
        stream_id_(stream_id),
        epoch_(epoch),
        sequence_(sequence),
        credits_(credits),
        armed_(true) {}

  std::shared_ptr<PeerSession> session_;
  uint64_t stream_id_ = 0;
  uint64_t epoch_ = 0;
  uint64_t sequence_ = 0;
  uint32_t credits_ = 0;
  bool armed_ = false;
};

// The credit of one granted reservation. Dropped or release()d while armed,
// it returns its bytes to the stream with its epoch (deficit first, never
// above the window); the sequence numbers stay taken. Move-only.
class StreamCreditReservation {
 public:
  StreamCreditReservation() = default;
  StreamCreditReservation(StreamCreditReservation&& o) noexcept
      : session_(std::move(o.session_)),
        stream_id_(o.stream_id_),
        epoch_(o.epoch_),
        credits_(o.credits_),
        armed_(std::exchange(o.armed_, false)) {}
  StreamCreditReservation& operator=(StreamCreditReservation&& o) noexcept;
  StreamCreditReservation(const StreamCreditReservation&) = delete;
  StreamCreditReservation& operator=(const StreamCreditReservation&) = delete;
  ~StreamCreditReservation() { release(); }

  void disarm() noexcept { armed_ = false; }
  bool armed() const noexcept { return armed_; }
  uint32_t credits() const noexcept { return credits_; }
  uint64_t stream_id() const noexcept { return stream_id_; }
  uint64_t epoch() const noexcept { return epoch_; }
  void release() noexcept;

 private:
  friend class PeerSession;
  StreamCreditReservation(std::shared_ptr<PeerSession> session, uint64_t stream_id, uint64_t epoch,
                          uint32_t credits) noexcept
      : session_(std::move(session)), stream_id_(stream_id), epoch_(epoch), credits_(credits), armed_(true) {}

  std::shared_ptr<PeerSession> session_;
  uint64_t stream_id_ = 0;
  uint64_t epoch_ = 0;
  uint32_t credits_ = 0;
  bool armed_ = false;
};

struct StreamReservation {
  uint64_t sequence = 0;
  StreamCreditReservation credit;
};

struct StreamBatchReservation {
  // This batch recorded first_tx_seq.
  bool was_first = false;
  uint64_t first_sequence = 0;
  StreamCreditReservation credit;
};

// Parks until the stream has `credits` bytes of credit (or tracks none), is
// closed, or `deadline` (monotonic) passes, woken by the stream's returns of
// credit rather than by polling. Completes at once when the condition
// already holds. Returns Ok when the caller should try its reservation again
// (credit may have been taken by another sender meanwhile); CreditStalled
// once the deadline passed without credit. A request larger than the window
// can never be met and stalls at the deadline. Cancellable; nothing is held.
rt::Task<Result<void, CreditStalled>> wait_for_stream_credit(std::shared_ptr<StreamState> stream, uint32_t credits,
                                                              std::chrono::steady_clock::time_point deadline);

}  // namespace zor::net
