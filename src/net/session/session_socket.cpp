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
      replies_sent_(std::make_shared<std::atomic<uint64_t>>(0)) {
  auto [tx, rx] = rt::mpsc::bounded<InjectedDatagram>(kInjectedQueueCapacity);
  injected_ = std::move(tx);
  injected_queue_.emplace(std::move(rx));
}

// The receive loop spends its life waiting in the socket, where the token
// does not reach: a stop aborts it there without waiting.
constexpr std::chrono::nanoseconds kReceiveLoopStopBound{0};

SessionSocket::~SessionSocket() = default;  // the scope cancels and aborts the loop

void SessionSocket::prepare_locked(const boost::asio::any_io_executor& ex) {
  if (!scope_) scope_.emplace(ex);
  if (!receiver_) {
    receiver_ = std::make_shared<SharedReceiver>(
        SessionReceiver(sessions_, handshakes_, drops_, relay_, kMaxReceiveStreams, filter_));
  }
}

void SessionSocket::start(const boost::asio::any_io_executor& ex) {
  std::lock_guard<std::mutex> lk(loop_lock_);
  if (loop_ || stopped_) return;
  prepare_locked(ex);
  loop_.emplace(
      scope_->spawn(run_receive_loop(ReceiveLoopParts{transport_, receiver_, replies_sent_, drops_, scope_->token()})));
}

void SessionSocket::start_injected(const boost::asio::any_io_executor& ex) {
  std::lock_guard<std::mutex> lk(loop_lock_);
  if (injected_loop_ || stopped_ || !injected_queue_) return;
  prepare_locked(ex);
  injected_loop_.emplace(scope_->spawn(run_injected_loop(
      ReceiveLoopParts{transport_, receiver_, replies_sent_, drops_, scope_->token()}, std::move(*injected_queue_))));
  injected_queue_.reset();
}

bool SessionSocket::inject(std::vector<uint8_t> datagram, const SocketAddr& from) {
  BytesMut data;
  data.storage() = std::move(datagram);  // no copy: the vector becomes the buffer
  if (injected_.try_send(InjectedDatagram{std::move(data), from})) return true;
  drops_->count(SessionDropCounters::InjectedRefused);
  return false;
}

rt::Task<void> SessionSocket::stop() {
  std::optional<rt::TaskScope> scope;
  std::optional<rt::JoinHandle<void>> loop;
  std::optional<rt::JoinHandle<void>> injected;
  std::optional<rt::mpsc::Receiver<InjectedDatagram>> queue;
  {
    std::lock_guard<std::mutex> lk(loop_lock_);
    stopped_ = true;
    scope.swap(scope_);
    loop.swap(loop_);
    injected.swap(injected_loop_);
    queue.swap(injected_queue_);  // closes the queue of a loop never started
  }
  if (!scope) co_return;
  // Aborted at once, before anything is awaited: a stop whose own wait is
  // aborted (its caller torn down) still leaves no loop running.
  scope->abort_all();
  (void)co_await scope->shutdown(kReceiveLoopStopBound);
  if (loop) (void)co_await loop->join();
  if (injected) (void)co_await injected->join();
}

bool SessionSocket::receiving() const {
  std::lock_guard<std::mutex> lk(loop_lock_);
  return loop_ && !loop_->is_finished();
}

}  // namespace zor::net::session
