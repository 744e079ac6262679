// Why the session layer dropped a datagram, one counter per reason. The
// receive loop is the only writer; anyone may read a snapshot at any time.
#pragma once

#include <atomic>
#include <cstdint>

namespace zor::net::session {

// A snapshot of the drop counters (datagrams, since the layer started).
struct SessionDropStats {
  uint64_t too_short = 0;        // shorter than a packet header and no relay frame
  uint64_t bad_header = 0;       // wrong magic or version, or a length field out of bounds
  uint64_t unknown_session = 0;  // heartbeat or sealed packet of no registered session
  uint64_t failed_open = 0;      // wrong length for its header, or the tag did not verify
  uint64_t replay = 0;           // counter already seen or older than the replay window
  uint64_t paced = 0;            // handshake datagrams refused by the pacer before Noise
  uint64_t paced_shared = 0;     // of `paced`, refused by the budget all sources share
  uint64_t wrong_source = 0;     // heartbeat from an address other than the session's peer
  uint64_t unclaimed = 0;        // handshake datagram or relay frame that nobody waits for
  uint64_t refused_by_handler = 0;  // opened packets the session's handler could not take
  uint64_t stream_limit = 0;     // packets opening a stream beyond a session's stream bound
  uint64_t unread = 0;           // admitted message 1 that no listening responder could read
  uint64_t injected_refused = 0;  // injected datagrams that found the injection queue full or closed
  uint64_t relayed_handshake = 0;  // handshake datagrams that came through a relay (no answer path back)
  uint64_t reply_failed = 0;     // handshake answers (first or repeated) the socket would not send

  friend bool operator==(const SessionDropStats&, const SessionDropStats&) = default;
};

class SessionDropCounters {
 public:
  enum Reason {
    TooShort,
    BadHeader,
    UnknownSession,
    FailedOpen,
    Replay,
    Paced,
    PacedShared,
    WrongSource,
    Unclaimed,
    RefusedByHandler,
    StreamLimit,
    Unread,
    InjectedRefused,
    RelayedHandshake,
    ReplyFailed,
    kReasons
  };

  void count(Reason r) noexcept { counts_[r].fetch_add(1, std::memory_order_relaxed); }
  uint64_t get(Reason r) const noexcept { return counts_[r].load(std::memory_order_relaxed); }

  SessionDropStats snapshot() const noexcept {
    return SessionDropStats{get(TooShort),  get(BadHeader),   get(UnknownSession), get(FailedOpen),
                            get(Replay),    get(Paced),       get(PacedShared),    get(WrongSource),
                            get(Unclaimed), get(RefusedByHandler), get(StreamLimit), get(Unread),
                            get(InjectedRefused), get(RelayedHandshake), get(ReplyFailed)};
  }

 private:
  std::atomic<uint64_t> counts_[kReasons] = {};
};

}  // namespace zor::net::session
