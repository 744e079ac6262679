// HandshakeGate: where the receive loop takes every handshake datagram of
// its socket, and where handshake drivers register for theirs.
//
// A handshake datagram from address A goes, in this order:
//   1. to the initiator waiting for A, if one is registered (no pacing: it
//      answers a message 1 this side sent);
//   2. nowhere, when no responder listens and no answer is on record
//      (counted unclaimed; no pacing budget is spent on it);
//   3. through the pacer: A's own allowance per window, then, unless A is
//      known, the budget all sources share (see HandshakePacer). Known are
//      the configured peer address and every address that completed a
//      handshake within kRecentHandshakeMemoryNs: they never draw on the
//      shared budget, so a flood from many addresses cannot lock them out.
//      A refused datagram is counted (and, when the shared budget refused
//      it, counted again as such) and noted for the responder's timeout text;
//   4. back out as the recorded answer, when it is the very message 1 an
//      established responder answered, from that session's peer (its
//      message 2 was lost and the initiator is retrying); the gate keeps
//      the latest answer of each peer address, at most kMaxAnswers;
//   5. to the responders that listen, oldest first, until one answers it
//      (a socket may serve several expected peers at once: a message 1
//      meant for one of them does not read under another's prologue);
//   6. nowhere (unclaimed).
//
// A registration's taker runs on the receive loop, outside the gate's lock,
// before the loop reads the next datagram: a handshake it completes has its
// session installed before any packet of that session can be looked up.
// Registrations are made by drivers on any thread; the gate's lock is held
// only for one registration change or one datagram's routing.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "base/bytes.h"
#include "base/socket_addr.h"
#include "wire/handshake_pacer.h"

namespace zor::net::session {

// A datagram the receive loop sends back to a handshake datagram's source,
// and what it runs once that send is over (whatever its outcome): a driver
// learns of its completed handshake only after its answer left, so nothing
// it sends next can overtake the answer.
struct HandshakeReply {
  Bytes datagram;
  std::function<void()> then;
};

// Takes one handshake datagram's Noise message (the packet's payload) and
// its sender, on the receive loop; the reply, if any.
using HandshakeTaker = std::function<std::optional<HandshakeReply>(const Bytes& message, const SocketAddr& from)>;

class HandshakeGate;

// A driver's registration: its taker gets the datagrams routed to it until
// this is dropped or a newer registration for the same purpose displaces
// it. Move-only.
class HandshakeRegistration {
 public:
  HandshakeRegistration() = default;
  HandshakeRegistration(HandshakeRegistration&&) noexcept;
  HandshakeRegistration& operator=(HandshakeRegistration&&) noexcept;
  ~HandshakeRegistration();

  // Responder only: the source of the latest datagram the pacer refused
  // while this registration listened.
  std::optional<SocketAddr> last_paced_source() const;

 private:
  friend class HandshakeGate;
  std::shared_ptr<HandshakeGate> gate_;
  uint64_t id_ = 0;
};

class HandshakeGate : public std::enable_shared_from_this<HandshakeGate> {
 public:
  explicit HandshakeGate(wire::HandshakePacerConfig pacing = {}, uint64_t now_ns = monotonic_nanos());

  // Initiator: handshake datagrams from `peer`. A newer wait for the same
  // address displaces this one: its `displaced` runs then (on the newer
  // waiter's thread, outside the gate's lock) and its taker gets nothing
  // more.
  HandshakeRegistration wait_for(const SocketAddr& peer, HandshakeTaker taker,
                                 std::function<void()> displaced = {});
  // Responder: admitted handshake datagrams that no initiator waits for.
  // Alone (the default), a newer responder displaces every older one;
  // beside, it joins the responders that listen.
  enum class Listen { Alone, Beside };
  HandshakeRegistration listen(HandshakeTaker taker, Listen mode = Listen::Alone);

  // The configured peer address: known for good.
  void set_configured_peer(const SocketAddr& peer);
  // `peer` completed a handshake at `now_ns`: known for a while.
  void note_completed(const SocketAddr& peer, uint64_t now_ns);
  // An established responder's record: `message` (message 1 as received)
  // from `peer` is answered again with `answer` (the whole datagram).
  void set_answer(Bytes message, Bytes answer, const SocketAddr& peer);

  // What the receive loop does with one handshake datagram.
  struct Verdict {
    // Taken: a taker had it (and may have answered); Repeated: the recorded
    // answer goes out again; Unread: responders listened and none answered
    // (it did not read under any of their prologues and keys, or each of
    // them already had its result).
    enum class Kind { Taken, Repeated, Paced, PacedShared, Unclaimed, Unread };
    Kind kind = Kind::Unclaimed;
    std::optional<HandshakeReply> reply;  // what to send back to the source
  };
  Verdict on_handshake(const SocketAddr& from, Bytes message, uint64_t now_ns);

  // Tests and statistics.
  bool is_known(const SocketAddr& a, uint64_t now_ns);
  size_t known_count() const;

 private:
  friend class HandshakeRegistration;
  struct Waiter {
    uint64_t id = 0;
    std::shared_ptr<HandshakeTaker> taker;
    std::function<void()> displaced;
  };
  struct Responder {
    uint64_t id = 0;
    std::shared_ptr<HandshakeTaker> taker;
    std::optional<SocketAddr> last_paced;
  };
  struct Answer {
    Bytes message;
    Bytes reply;
    uint64_t order = 0;  // when it was recorded; the oldest goes first
  };
  using AddrMap = std::unordered_map<SocketAddr, Waiter, SocketAddrHash>;

  HandshakeRegistration make_registration(uint64_t id);
  void unregister(uint64_t id) noexcept;
  std::optional<SocketAddr> last_paced_of(uint64_t id) const;
  bool known_locked(const SocketAddr& a, uint64_t now_ns);

  // Bounds the memory of recently completed addresses.
  static constexpr size_t kMaxKnown = 4096;
 public:
  // Bounds the recorded answers (one per peer address).
  static constexpr size_t kMaxAnswers = 1024;

 private:

  mutable std::mutex lock_;
  uint64_t next_id_ = 1;
  AddrMap initiators_;
  std::vector<Responder> responders_;  // oldest first
  std::unordered_map<SocketAddr, Answer, SocketAddrHash> answers_;
  // (order, address) of each recorded answer, oldest first; an entry whose
  // address was recorded again since is stale and skipped. Compacted when
  // it holds more than twice kMaxAnswers entries.
  std::deque<std::pair<uint64_t, SocketAddr>> answer_order_list_;
  uint64_t answer_order_ = 0;
  std::optional<SocketAddr> configured_peer_;
  std::unordered_map<SocketAddr, uint64_t, SocketAddrHash> known_until_;  // monotonic ns
  wire::HandshakePacer shared_;  // per source, excess and total budgets
  wire::HandshakePacer known_;   // per source only
};

}  // namespace zor::net::session
