// SessionSocket: one UDP socket with its session layer: the session table,
// the handshake gate, the drop counters and the one receive loop that
// feeds them. The link adapter runs one per link; a mesh node one for its
// peer traffic, registering its own sessions, handlers and relay handler.
//
// The loop is a free task over the shared components (never this object),
// started once in the socket's task scope and stopped by stop() or when the
// socket object goes. It checks the scope's token after every datagram;
// waiting in the socket, which no token reaches, it is aborted there.
//
// Datagrams that arrive over another carrier are injected: a bounded queue
// (kInjectedQueueCapacity) read by a second loop, started apart, that hands
// them to the same receiver as the socket loop.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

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

  // Before the first start only.
  void set_relay_handler(RelayFrameHandler h) { relay_ = std::move(h); }
  void set_datagram_filter(DatagramFilter f) { filter_ = std::move(f); }
  // Starts the receive loop on `ex` (once; later calls do nothing).
  void start(const boost::asio::any_io_executor& ex);
  // Starts the injected loop on `ex` (once; later calls do nothing).
  void start_injected(const boost::asio::any_io_executor& ex);
  // Stops both loops (token, then abort) and waits for them to end. The
  // socket cannot be started again.
  rt::Task<void> stop();
  bool receiving() const;

  // Queues a datagram attributed to `from` for the injected loop; false
  // (counted) when the queue is full or the socket stopped.
  bool inject(std::vector<uint8_t> datagram, const SocketAddr& from);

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
  DatagramFilter filter_;
  rt::mpsc::Sender<InjectedDatagram> injected_;
  mutable std::mutex loop_lock_;
  std::optional<rt::mpsc::Receiver<InjectedDatagram>> injected_queue_;  // guarded by loop_lock_
  std::shared_ptr<SharedReceiver> receiver_;  // guarded by loop_lock_; made by the first start
  bool stopped_ = false;                      // guarded by loop_lock_
  std::optional<rt::TaskScope> scope_;        // guarded by loop_lock_
  std::optional<rt::JoinHandle<void>> loop_;  // guarded by loop_lock_
  std::optional<rt::JoinHandle<void>> injected_loop_;  // guarded by loop_lock_

  // Under loop_lock_: the scope and the shared receiver, made at first use.
  void prepare_locked(const boost::asio::any_io_executor& ex);
};

}  // namespace zor::net::session
