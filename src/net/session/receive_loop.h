// The one receive loop of a session socket, and SessionReceiver, the state
// it alone owns.
//
// Per datagram: the owner's filter first, if one is set (it may take the
// datagram: a family the session layer does not carry, a blocked source),
// then sort it (sorter.h), then
//   relay frame -> the relay handler, if one is set; else unclaimed
//   handshake   -> the HandshakeGate (which may hand back a reply to send)
//   heartbeat   -> its session: from the session's peer, tag over an empty
//                  payload, fresh counter; then the session's receive time
//   sealed      -> its session: length, open in place, replay window, the
//                  stream's receive mode, the session's handler
// and count every drop by reason. A receive error of the socket is
// ignored, but never in a tight loop: the loop sleeps 1 ms after each.
//
// Datagrams that reach the socket over another carrier (and tests) enter
// through the socket's injection queue; the injected loop hands them to the
// very receiver the socket loop uses, so both take one path. The receiver
// is shared under a lock held for one datagram's handling (never across a
// wait), so its receive state keeps one writer at a time.
#pragma once

#include <boost/unordered/unordered_flat_map.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "base/bytes.h"
#include "net/session/drop_counters.h"
#include "net/session/handshake_gate.h"
#include "net/session/session_table.h"
#include "base/socket_addr.h"
#include "net/peer_addr.h"
#include "net/udp_transport.h"
#include "rt/mpsc.h"
#include "rt/sync.h"
#include "rt/task.h"

namespace zor::net::session {

// Takes one relay frame (the whole datagram) and its sender; false when
// refused (counted unclaimed). Runs on the receive loop.
using RelayFrameHandler = std::function<bool(const Bytes& frame, const SocketAddr& from)>;

// Sees every datagram before it is sorted, with its source (a plain
// address as read from the socket); true when it took the datagram
// (handled or dropped it; the filter counts its own drops), false to let
// the session layer go on with it. A filter that unwraps an outer frame
// leaves the inner datagram in `datagram` and its origin in `from` (a
// relayed source): the session layer then never learns it as a plain UDP
// address, and does not answer handshakes through it. Runs on the receive
// loop.
using DatagramFilter = std::function<bool(BytesMut& datagram, net::PeerAddr& from)>;

// Room of a socket's injection queue, in datagrams.
inline constexpr size_t kInjectedQueueCapacity = 4096;

// Streams one session may open on the receive side; beyond that the
// packets of further streams drop (a peer chooses stream ids freely). As
// many as a bus has shards at most, so a link never refuses a real one.
inline constexpr size_t kMaxReceiveStreams = 65536;

class SessionReceiver {
 public:
  SessionReceiver(std::shared_ptr<SessionTable> sessions, std::shared_ptr<HandshakeGate> handshakes,
                  std::shared_ptr<SessionDropCounters> drops, RelayFrameHandler relay = {},
                  size_t max_streams = kMaxReceiveStreams, DatagramFilter filter = {});

  struct Reply {
    Bytes datagram;
    SocketAddr to;
    bool repeated = false;        // a recorded handshake answer sent again
    std::function<void()> then;   // run once the send is over
  };
  // Handles one datagram received at `now_ns` (monotonic nanoseconds);
  // what to send back, if anything.
  std::optional<Reply> handle(BytesMut datagram, const SocketAddr& from, uint64_t now_ns);
  // The datagrams that were ready are handled: tells each handler that took
  // packets since the last call (SessionHandler::on_batch_end).
  void end_batch();

 private:
  struct Session {
    std::shared_ptr<PeerSession> session;
    std::shared_ptr<SessionHandler> handler;
    // Node-based: a reliability mode is about a kilobyte, and a flat map's
    // first allocation would hold dozens of empty ones per session.
    std::unordered_map<uint64_t, wire::ReliabilityMode> streams;
  };
  // The session of `id` from the loop's own copy of the table.
  Session* find(uint64_t id);
  void refresh();
  void note_batch_handler(const std::shared_ptr<SessionHandler>& handler);

  std::shared_ptr<SessionTable> table_;
  std::shared_ptr<HandshakeGate> gate_;
  std::shared_ptr<SessionDropCounters> drops_;
  RelayFrameHandler relay_;
  DatagramFilter filter_;
  size_t max_streams_;
  boost::unordered_flat_map<uint64_t, Session> sessions_;
  uint64_t seen_version_ = 0;
  // Handlers that took packets since the last end_batch, each once.
  std::vector<std::shared_ptr<SessionHandler>> batch_handlers_;
};

// One receiver shared by a socket's loops: handle() runs under the lock.
class SharedReceiver {
 public:
  explicit SharedReceiver(SessionReceiver receiver) : receiver_(std::move(receiver)) {}
  std::optional<SessionReceiver::Reply> handle(BytesMut datagram, const SocketAddr& from, uint64_t now_ns) {
    std::lock_guard<std::mutex> lk(lock_);
    return receiver_.handle(std::move(datagram), from, now_ns);
  }
  void end_batch() {
    std::lock_guard<std::mutex> lk(lock_);
    receiver_.end_batch();
  }

 private:
  std::mutex lock_;
  SessionReceiver receiver_;  // guarded by lock_
};

// A datagram handed to the socket by another carrier, with the address it
// is attributed to.
struct InjectedDatagram {
  BytesMut data;
  SocketAddr from;
};

struct ReceiveLoopParts {
  std::shared_ptr<UdpTransport> transport;
  std::shared_ptr<SharedReceiver> receiver;
  // Repeated handshake answers the system accepted.
  std::shared_ptr<std::atomic<uint64_t>> replies_sent;
  // Where an answer the system refused is counted (ReplyFailed).
  std::shared_ptr<SessionDropCounters> drops;
  rt::CancellationToken stop;
};

// Reads the socket until `stop` is cancelled (seen after each datagram) or
// the loop is aborted.
rt::Task<void> run_receive_loop(ReceiveLoopParts parts);

// Takes injected datagrams until `stop` is cancelled, the loop is aborted,
// or every sender of the queue is gone and the queue is empty. Replies go
// out on the socket, to the address a datagram is attributed to.
rt::Task<void> run_injected_loop(ReceiveLoopParts parts, rt::mpsc::Receiver<InjectedDatagram> queue);

}  // namespace zor::net::session
