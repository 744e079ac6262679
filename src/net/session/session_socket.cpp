#include "net/session/session_socket.h"

// g++ 12 reports Asio's coroutine frame allocator as a mismatched new/delete
// pair in some coroutines of this file (a known false positive: both sides
// are awaitable_frame_base's own operators).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zor::net::session {

SessionSocket::SessionSocket(std::shared_ptr<UdpTransport> transport, wire::HandshakePacerConfig pacing)
    : transport_(std::move(transport)),
      sessions_(std::make_shared<SessionTable>()),
      handshakes_(std::make_shared<HandshakeGate>(pacing)),
      drops_(std::make_shared<SessionDropCounters>()),
      replies_sent_(std::make_shared<std::atomic<uint64_t>>(0)) {}

// The receive loop spends its life waiting in the socket, where the token
// does not reach: a stop aborts it there without waiting.
constexpr std::chrono::nanoseconds kReceiveLoopStopBound{0};

SessionSocket::~SessionSocket() = default;  // the scope cancels and aborts the loop

void SessionSocket::start(const boost::asio::any_io_executor& ex) {
  std::lock_guard<std::mutex> lk(loop_lock_);
  if (scope_) return;
  scope_.emplace(ex);
  loop_.emplace(scope_->spawn(run_receive_loop(
      ReceiveLoopParts{transport_, sessions_, handshakes_, drops_, relay_, replies_sent_, scope_->token()})));
}

rt::Task<void> SessionSocket::stop() {
  std::optional<rt::TaskScope> scope;
  std::optional<rt::JoinHandle<void>> loop;
  {
    std::lock_guard<std::mutex> lk(loop_lock_);
    scope.swap(scope_);
    loop.swap(loop_);
  }
  if (!scope) co_return;
  (void)co_await scope->shutdown(kReceiveLoopStopBound);
  (void)co_await loop->join();
}

bool SessionSocket::receiving() const {
  std::lock_guard<std::mutex> lk(loop_lock_);
  return loop_ && !loop_->is_finished();
}

}  // namespace zor::net::session
