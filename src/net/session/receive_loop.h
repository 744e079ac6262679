// The one receive loop of a session socket, and SessionReceiver, the state
// it alone owns.
//
// Per datagram: sort it (sorter.h), then
//   relay frame -> the relay handler, if one is set; else unclaimed
//   handshake   -> the HandshakeGate (which may hand back a reply to send)
//   heartbeat   -> its session: from the session's peer, tag over an empty
//                  payload, fresh counter; then the session's receive time
//   sealed      -> its session: length, open in place, replay window, the
//                  stream's receive mode, the session's handler
// and count every drop by reason. A receive error of the socket is
// ignored, but never in a tight loop.
#pragma once

#include <boost/unordered/unordered_flat_map.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>

#include "base/bytes.h"
#include "net/session/drop_counters.h"
#include "net/session/handshake_gate.h"
#include "net/session/session_table.h"
#include "base/socket_addr.h"
#include "net/udp_transport.h"
#include "rt/sync.h"
#include "rt/task.h"

namespace zor::net::session {

// Takes one relay frame (the whole datagram) and its sender; false when
// refused (counted unclaimed). Runs on the receive loop.
using RelayFrameHandler = std::function<bool(const Bytes& frame, const SocketAddr& from)>;

// Streams one session may open on the receive side; beyond that the
// packets of further streams drop (a peer chooses stream ids freely). As
// many as a bus has shards at most, so a link never refuses a real one.
inline constexpr size_t kMaxReceiveStreams = 65536;

class SessionReceiver {
 public:
  SessionReceiver(std::shared_ptr<SessionTable> sessions, std::shared_ptr<HandshakeGate> handshakes,
                  std::shared_ptr<SessionDropCounters> drops, RelayFrameHandler relay = {},
                  size_t max_streams = kMaxReceiveStreams);

  struct Reply {
    Bytes datagram;
    SocketAddr to;
    bool repeated = false;        // a recorded handshake answer sent again
    std::function<void()> then;   // run once the send is over
  };
  // Handles one datagram received at `now_ns` (monotonic nanoseconds);
  // what to send back, if anything.
  std::optional<Reply> handle(BytesMut datagram, const SocketAddr& from, uint64_t now_ns);

 private:
  struct Session {
    std::shared_ptr<PeerSession> session;
    std::shared_ptr<SessionHandler> handler;
    boost::unordered_flat_map<uint64_t, wire::ReliabilityMode> streams;
  };
  // The session of `id` from the loop's own copy of the table.
  Session* find(uint64_t id);
  void refresh();

  std::shared_ptr<SessionTable> table_;
  std::shared_ptr<HandshakeGate> gate_;
  std::shared_ptr<SessionDropCounters> drops_;
  RelayFrameHandler relay_;
  size_t max_streams_;
  boost::unordered_flat_map<uint64_t, Session> sessions_;
  uint64_t seen_version_ = 0;
};

struct ReceiveLoopParts {
  std::shared_ptr<UdpTransport> transport;
  std::shared_ptr<SessionTable> sessions;
  std::shared_ptr<HandshakeGate> handshakes;
  std::shared_ptr<SessionDropCounters> drops;
  RelayFrameHandler relay;
  // Repeated handshake answers the system accepted.
  std::shared_ptr<std::atomic<uint64_t>> replies_sent;
  rt::CancellationToken stop;
};

// Runs until `stop` is cancelled (seen after each datagram) or aborted.
rt::Task<void> run_receive_loop(ReceiveLoopParts parts);

}  // namespace zor::net::session
