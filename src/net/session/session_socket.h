// SessionSocket: one UDP socket with its session layer: the session table,
// the handshake gate, the drop counters and the one receive loop that
// feeds them. The link adapter runs one per link; a mesh node one for its
// peer traffic, registering its own sessions, handlers and relay handler.
//
// The loop is a free task over the shared components (never this object),
// started once in the socket's task scope and stopped by stop() or when the
// socket object goes. It checks the scope's token after every datagram;
// waiting in the socket, which no token reaches, it is aborted there.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <atomic>
#include <memory>
#include <mutex>

#include "net/session/drop_counters.h"
#include "net/session/handshake_gate.h"
#include "net/session/receive_loop.h"
#include "net/session/session_table.h"
#include "net/udp_transport.h"
#include "rt/join.h"
#include "rt/scope.h"

namespace zor::net::session {

class SessionSocket {
 public:
  explicit SessionSocket(std::shared_ptr<UdpTransport> transport, wire::HandshakePacerConfig pacing = {});
  // Aborts the loop if it still runs.
  ~SessionSocket();
  SessionSocket(const SessionSocket&) = delete;
  SessionSocket& operator=(const SessionSocket&) = delete;

  const std::shared_ptr<UdpTransport>& transport() const noexcept { return transport_; }
  const std::shared_ptr<SessionTable>& sessions() const noexcept { return sessions_; }
  const std::shared_ptr<HandshakeGate>& handshakes() const noexcept { return handshakes_; }

  // Before start only.
  void set_relay_handler(RelayFrameHandler h) { relay_ = std::move(h); }
  // Starts the receive loop on `ex` (once; later calls do nothing).
  void start(const boost::asio::any_io_executor& ex);
  // Stops the loop (token, then abort) and waits for it to end.
  rt::Task<void> stop();
  bool receiving() const;

  SessionDropStats drops() const noexcept { return drops_->snapshot(); }
  // Handshake answers the loop sent again (to a retried message 1).
  uint64_t replies_sent() const noexcept { return replies_sent_->load(std::memory_order_relaxed); }

 private:
  std::shared_ptr<UdpTransport> transport_;
  std::shared_ptr<SessionTable> sessions_;
  std::shared_ptr<HandshakeGate> handshakes_;
  std::shared_ptr<SessionDropCounters> drops_;
  std::shared_ptr<std::atomic<uint64_t>> replies_sent_;
  RelayFrameHandler relay_;
  mutable std::mutex loop_lock_;
  std::optional<rt::TaskScope> scope_;        // guarded by loop_lock_
  std::optional<rt::JoinHandle<void>> loop_;  // guarded by loop_lock_
};

}  // namespace zor::net::session
