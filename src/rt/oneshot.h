// A channel for exactly one value.
//
// The Sender's send() consumes it; dropping the Sender unsent makes the
// receiver's recv() fail with RecvError. Closing or dropping the Receiver
// makes send() hand the value back and is_closed() true. recv() is
// cancel-safe: the value stays in the channel until a recv takes it, and a
// TryTask (rt/try_task.h), so rt::timeout takes a ready value without
// starting the receive.
#pragma once

#include "base/error.h"
#include "rt/detail/wait.h"
#include "rt/task.h"
#include "rt/try_task.h"

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace zor::rt::oneshot {

struct RecvError {
  const char* display() const { return "channel closed"; }
};

struct TryRecvError {
  enum class Kind { Empty, Closed };
  Kind kind;
  bool is_empty() const { return kind == Kind::Empty; }
  const char* display() const { return kind == Kind::Empty ? "channel empty" : "channel closed"; }
};

namespace impl {

template <class T>
struct State {
  std::mutex mu;
  std::optional<T> value;
  bool tx_done = false;    // sent or dropped
  bool rx_closed = false;  // closed or dropped
  rt::detail::WaitQueue<rt::detail::Unit> rx_waiters;
  rt::detail::WaitQueue<rt::detail::Unit> closed_waiters;
};

template <class T>
Result<T, TryRecvError> try_take(State<T>& s) {
  std::lock_guard<std::mutex> lk(s.mu);
  if (s.value) {
    T v = std::move(*s.value);
    s.value.reset();
    return v;
  }
  if (s.tx_done) return Err(TryRecvError{TryRecvError::Kind::Closed});
  return Err(TryRecvError{TryRecvError::Kind::Empty});
}

// recv() without waiting: the value (or RecvError once the sender is gone)
// when recv would not wait; nothing otherwise.
template <class T>
std::optional<Result<T, RecvError>> recv_now(void* source, uint64_t) {
  auto r = try_take(*static_cast<State<T>*>(source));
  if (r) return std::optional<Result<T, RecvError>>(std::in_place, std::move(*r));
  if (r.error().is_empty()) return std::nullopt;
  return std::optional<Result<T, RecvError>>(std::in_place, Err(RecvError{}));
}

template <class T>
Task<Result<T, RecvError>> recv(std::shared_ptr<State<T>> st) {
  if (rt::detail::coop_spend()) co_await rt::yield_now();
  rt::detail::check_abort(co_await boost::asio::this_coro::throw_if_cancelled(),
                          co_await boost::asio::this_coro::cancellation_state);
  // A value (or the sender's end) already there is taken without suspending.
  if (auto now = recv_now<T>(st.get(), 0)) co_return std::move(*now);
  co_await rt::detail::park<rt::detail::Unit>(
      st,
      [](State<T>& s) -> std::optional<rt::detail::Unit> {
        if (s.value || s.tx_done) return rt::detail::Unit{};
        return std::nullopt;
      },
      [](State<T>& s) -> rt::detail::WaitQueue<rt::detail::Unit>& { return s.rx_waiters; });
  auto r = try_take(*st);
  if (!r) co_return Err(RecvError{});
  co_return std::move(*r);
}

template <class T>
Task<void> closed(std::shared_ptr<State<T>> st) {
  co_await rt::detail::park<rt::detail::Unit>(
      st,
      [](State<T>& s) -> std::optional<rt::detail::Unit> {
        if (s.rx_closed) return rt::detail::Unit{};
        return std::nullopt;
      },
      [](State<T>& s) -> rt::detail::WaitQueue<rt::detail::Unit>& { return s.closed_waiters; });
}

}  // namespace impl

template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<impl::State<T>> st) : st_(std::move(st)) {}
  Sender(Sender&&) noexcept = default;
  Sender& operator=(Sender&& o) noexcept {
    if (this != &o) {
      finish();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;
  ~Sender() { finish(); }

  // Delivers the value; hands it back when the receiver is closed or gone.
  // The sender is spent afterwards either way.
  Result<void, T> send(T value) {
    auto st = std::move(st_);
    if (!st) return Err(std::move(value));
    rt::detail::Wakeups<rt::detail::Unit> w;
    std::lock_guard<std::mutex> lk(st->mu);
    st->tx_done = true;
    if (st->rx_closed) return Err(std::move(value));
    st->value.emplace(std::move(value));
    w.add_all(st->rx_waiters, rt::detail::Unit{});
    return {};
  }

  bool is_closed() const {
    if (!st_) return true;
    std::lock_guard<std::mutex> lk(st_->mu);
    return st_->rx_closed;
  }

  // Waits until the receiver is closed or dropped.
  Task<void> closed() const { return impl::closed<T>(st_); }

 private:
  void finish() {
    if (!st_) return;
    rt::detail::Wakeups<rt::detail::Unit> w;
    std::lock_guard<std::mutex> lk(st_->mu);
    st_->tx_done = true;
    w.add_all(st_->rx_waiters, rt::detail::Unit{});
  }
  std::shared_ptr<impl::State<T>> st_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<impl::State<T>> st) : st_(std::move(st)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      close();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { close(); }

  TryTask<Result<T, RecvError>> recv() const {
    return TryTask<Result<T, RecvError>>(impl::recv<T>(st_), &impl::recv_now<T>, st_.get());
  }
  Result<T, TryRecvError> try_recv() const { return impl::try_take(*st_); }

  // Refuses the value; one already sent stays receivable.
  void close() const {
    if (!st_) return;
    rt::detail::Wakeups<rt::detail::Unit> w;
    std::lock_guard<std::mutex> lk(st_->mu);
    st_->rx_closed = true;
    w.add_all(st_->closed_waiters, rt::detail::Unit{});
  }

 private:
  std::shared_ptr<impl::State<T>> st_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel() {
  auto st = std::make_shared<impl::State<T>>();
  return {Sender<T>(st), Receiver<T>(st)};
}

}  // namespace zor::rt::oneshot
