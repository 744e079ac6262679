// Multi-producer, single-consumer channels.
//
// bounded(cap): senders wait for room; room freed by the receiver goes to the
// longest-waiting sender first (the slot is reserved for it, so a newcomer's
// try_send cannot take it). unbounded(): never waits; its sender is the
// separate UnboundedSender type with a synchronous send(). Both use the same
// Receiver type.
//
// Closing: the channel is closed for the receiver once every sender is gone
// (or the receiver called close()) AND the buffer is drained; items buffered
// before that are still delivered. Senders fail, handing the value back,
// once the receiver is closed or dropped.
//
// recv() is cancel-safe: an item stays in the buffer until the receiving
// coroutine takes it, so an aborted or timed-out recv never loses one. It is
// a TryTask (rt/try_task.h): rt::timeout takes a ready item without starting
// the receive.
#pragma once

#include "base/error.h"
#include "rt/detail/wait.h"
#include "rt/task.h"
#include "rt/try_task.h"

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace zor::rt {
namespace detail {

template <class T>
struct MpscChan {
  explicit MpscChan(size_t capacity) : cap(capacity), available(capacity) {}

  static constexpr size_t kUnbounded = SIZE_MAX;
  bool bounded() const { return cap != kUnbounded; }

  // All below: `mu` held.
  bool closed_for_receiver() const { return senders == 0 || rx_closed; }
  bool has_room() const { return !bounded() || (send_waiters.empty() && available > 0); }
  void take_room() {
    if (bounded()) --available;
  }
  // A slot was freed: reserve it for the first waiting sender, if any.
  void release_room(Wakeups<bool>& w) {
    if (!bounded()) return;
    if (!send_waiters.empty()) {
      w.add(send_waiters.pop_front(), true);
    } else {
      ++available;
    }
  }
  void push(T v, Wakeups<Unit>& w) {
    buf.push_back(std::move(v));
    w.add_all(recv_waiters, Unit{});
  }

  std::mutex mu;
  const size_t cap;
  size_t available;  // free slots not reserved for a woken sender
  std::deque<T> buf;
  size_t senders = 1;
  bool rx_closed = false;
  WaitQueue<Unit> recv_waiters;  // woken to re-check the buffer
  WaitQueue<bool> send_waiters;  // true: a slot is reserved; false: closed
};

struct RecvWaitersOf {
  template <class C>
  WaitQueue<Unit>& operator()(C& c) const {
    return c.recv_waiters;
  }
};
struct SendWaitersOf {
  template <class C>
  WaitQueue<bool>& operator()(C& c) const {
    return c.send_waiters;
  }
};

}  // namespace detail

namespace mpsc {

template <class T>
struct SendError {
  T value;
  const char* display() const { return "channel closed"; }
};

template <class T>
struct TrySendError {
  enum class Kind { Full, Closed };
  Kind kind;
  T value;
  bool is_full() const { return kind == Kind::Full; }
  bool is_closed() const { return kind == Kind::Closed; }
  const char* display() const { return kind == Kind::Full ? "no available capacity" : "channel closed"; }
};

struct TryRecvError {
  enum class Kind { Empty, Disconnected };
  Kind kind;
  bool is_empty() const { return kind == Kind::Empty; }
  bool is_disconnected() const { return kind == Kind::Disconnected; }
  const char* display() const {
    return kind == Kind::Empty ? "receiving on an empty channel" : "receiving on a closed channel";
  }
};

namespace impl {

template <class T>
using Chan = rt::detail::MpscChan<T>;

template <class T>
void add_sender(const std::shared_ptr<Chan<T>>& ch) {
  if (!ch) return;
  std::lock_guard<std::mutex> lk(ch->mu);
  ++ch->senders;
}

template <class T>
void drop_sender(const std::shared_ptr<Chan<T>>& ch) {
  if (!ch) return;
  rt::detail::Wakeups<rt::detail::Unit> w;
  std::lock_guard<std::mutex> lk(ch->mu);
  if (--ch->senders == 0) w.add_all(ch->recv_waiters, rt::detail::Unit{});
}

template <class T>
bool sender_sees_closed(const std::shared_ptr<Chan<T>>& ch) {
  if (!ch) return true;
  std::lock_guard<std::mutex> lk(ch->mu);
  return ch->rx_closed;
}

template <class T>
Result<void, TrySendError<T>> try_send(const std::shared_ptr<Chan<T>>& ch, T value) {
  rt::detail::Wakeups<rt::detail::Unit> w;
  std::lock_guard<std::mutex> lk(ch->mu);
  if (ch->rx_closed) return Err(TrySendError<T>{TrySendError<T>::Kind::Closed, std::move(value)});
  if (!ch->has_room()) return Err(TrySendError<T>{TrySendError<T>::Kind::Full, std::move(value)});
  ch->take_room();
  ch->push(std::move(value), w);
  return {};
}

template <class T>
Task<Result<void, SendError<T>>> send(std::shared_ptr<Chan<T>> ch, T value) {
  if (rt::detail::coop_spend()) co_await rt::yield_now();
  rt::detail::check_abort(co_await boost::asio::this_coro::throw_if_cancelled(),
                          co_await boost::asio::this_coro::cancellation_state);
  {
    rt::detail::Wakeups<rt::detail::Unit> w;
    std::lock_guard<std::mutex> lk(ch->mu);
    if (ch->rx_closed) co_return Err(SendError<T>{std::move(value)});
    if (ch->has_room()) {
      ch->take_room();
      ch->push(std::move(value), w);
      co_return Result<void, SendError<T>>{};
    }
  }
  // Parked senders are granted reserved slots in FIFO order.
  const bool granted = co_await rt::detail::park<bool>(
      ch,
      [](Chan<T>& c) -> std::optional<bool> {
        if (c.rx_closed) return false;
        if (c.has_room()) {
          c.take_room();
          return true;
        }
        return std::nullopt;
      },
      rt::detail::SendWaitersOf{});
  rt::detail::Wakeups<rt::detail::Unit> w;
  std::lock_guard<std::mutex> lk(ch->mu);
  if (!granted || ch->rx_closed) co_return Err(SendError<T>{std::move(value)});
  ch->push(std::move(value), w);
  co_return Result<void, SendError<T>>{};
}

template <class T>
Task<std::optional<T>> recv(std::shared_ptr<Chan<T>> ch) {
  if (rt::detail::coop_spend()) co_await rt::yield_now();
  rt::detail::check_abort(co_await boost::asio::this_coro::throw_if_cancelled(),
                          co_await boost::asio::this_coro::cancellation_state);
  for (;;) {
    {
      rt::detail::Wakeups<bool> w;
      std::unique_lock<std::mutex> lk(ch->mu);
      if (!ch->buf.empty()) {
        std::optional<T> v(std::move(ch->buf.front()));
        ch->buf.pop_front();
        ch->release_room(w);
        lk.unlock();
        co_return v;
      }
      if (ch->closed_for_receiver()) co_return std::nullopt;
    }
    co_await rt::detail::park<rt::detail::Unit>(
        ch,
        [](Chan<T>& c) -> std::optional<rt::detail::Unit> {
          if (!c.buf.empty() || c.closed_for_receiver()) return rt::detail::Unit{};
          return std::nullopt;
        },
        rt::detail::RecvWaitersOf{});
  }
}

// recv() without waiting: the item (or nullopt for a closed channel) when
// recv would not wait; nothing otherwise.
template <class T>
std::optional<std::optional<T>> recv_now(void* source, uint64_t) {
  auto& ch = *static_cast<Chan<T>*>(source);
  rt::detail::Wakeups<bool> w;
  std::unique_lock<std::mutex> lk(ch.mu);
  if (!ch.buf.empty()) {
    std::optional<std::optional<T>> v(std::in_place, std::move(ch.buf.front()));
    ch.buf.pop_front();
    ch.release_room(w);
    lk.unlock();
    return v;
  }
  if (ch.closed_for_receiver()) return std::optional<std::optional<T>>(std::in_place);
  return std::nullopt;
}

// Waits until recv would not wait: an item is buffered or the channel is
// closed. Consumes nothing.
template <class T>
Task<void> ready(std::shared_ptr<Chan<T>> ch) {
  co_await rt::detail::park<rt::detail::Unit>(
      ch,
      [](Chan<T>& c) -> std::optional<rt::detail::Unit> {
        if (!c.buf.empty() || c.closed_for_receiver()) return rt::detail::Unit{};
        return std::nullopt;
      },
      rt::detail::RecvWaitersOf{});
}

}  // namespace impl

namespace impl {

// One counted sending end of a channel: each copy is one more sender, and
// the channel closes for the receiver when the last one goes. The bounded
// and unbounded senders differ only in how they send.
template <class T>
class SenderHandle {
 public:
  SenderHandle() = default;
  explicit SenderHandle(std::shared_ptr<Chan<T>> ch) : ch_(std::move(ch)) {}
  SenderHandle(const SenderHandle& o) : ch_(o.ch_) { add_sender(ch_); }
  SenderHandle(SenderHandle&& o) noexcept = default;
  SenderHandle& operator=(const SenderHandle& o) {
    if (this != &o) {
      SenderHandle tmp(o);
      std::swap(ch_, tmp.ch_);
    }
    return *this;
  }
  SenderHandle& operator=(SenderHandle&& o) noexcept {
    if (this != &o) {
      drop_sender(ch_);
      ch_ = std::move(o.ch_);
    }
    return *this;
  }
  ~SenderHandle() { drop_sender(ch_); }

  bool is_closed() const { return sender_sees_closed(ch_); }

 protected:
  std::shared_ptr<Chan<T>> ch_;
};

}  // namespace impl

template <class T>
class Sender : public impl::SenderHandle<T> {
  using impl::SenderHandle<T>::ch_;

 public:
  using impl::SenderHandle<T>::SenderHandle;

  // Waits for room; fails with the value when the receiver is closed or gone.
  Task<Result<void, SendError<T>>> send(T value) const { return impl::send<T>(ch_, std::move(value)); }
  Result<void, TrySendError<T>> try_send(T value) const { return impl::try_send<T>(ch_, std::move(value)); }
  // Free slots right now (not counting ones reserved for woken senders).
  size_t capacity() const {
    std::lock_guard<std::mutex> lk(ch_->mu);
    return ch_->available;
  }
  size_t max_capacity() const { return ch_->cap; }
};

template <class T>
class UnboundedSender : public impl::SenderHandle<T> {
  using impl::SenderHandle<T>::ch_;

 public:
  using impl::SenderHandle<T>::SenderHandle;

  Result<void, SendError<T>> send(T value) const {
    auto r = impl::try_send<T>(ch_, std::move(value));
    if (!r) return Err(SendError<T>{std::move(r.error().value)});
    return {};
  }
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<impl::Chan<T>> ch) : ch_(std::move(ch)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      shutdown();
      ch_ = std::move(o.ch_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { shutdown(); }

  // The next item; nullopt once the channel is closed and drained.
  TryTask<std::optional<T>> recv() const {
    return TryTask<std::optional<T>>(impl::recv<T>(ch_), &impl::recv_now<T>, ch_.get());
  }

  Result<T, TryRecvError> try_recv() const {
    rt::detail::Wakeups<bool> w;
    std::unique_lock<std::mutex> lk(ch_->mu);
    if (!ch_->buf.empty()) {
      T v = std::move(ch_->buf.front());
      ch_->buf.pop_front();
      ch_->release_room(w);
      lk.unlock();
      return v;
    }
    if (ch_->closed_for_receiver()) return Err(TryRecvError{TryRecvError::Kind::Disconnected});
    return Err(TryRecvError{TryRecvError::Kind::Empty});
  }

  // Refuses further sends; items already buffered stay receivable.
  void close() const {
    if (!ch_) return;
    rt::detail::Wakeups<bool> w;
    std::lock_guard<std::mutex> lk(ch_->mu);
    ch_->rx_closed = true;
    w.add_all(ch_->send_waiters, false);
  }

  size_t len() const {
    std::lock_guard<std::mutex> lk(ch_->mu);
    return ch_->buf.size();
  }
  bool is_empty() const { return len() == 0; }
  // Closed and nothing left to receive.
  bool is_closed() const {
    std::lock_guard<std::mutex> lk(ch_->mu);
    return ch_->closed_for_receiver() && ch_->buf.empty();
  }

  // Waits until recv/try_recv would not wait. Consumes nothing (for select).
  Task<void> ready() const { return impl::ready<T>(ch_); }

 private:
  // Dropping the receiver closes the channel and drops what is buffered.
  void shutdown() {
    if (!ch_) return;
    close();
    std::deque<T> dropped;
    {
      std::lock_guard<std::mutex> lk(ch_->mu);
      dropped.swap(ch_->buf);
    }
  }
  std::shared_ptr<impl::Chan<T>> ch_;
};

template <class T>
using UnboundedReceiver = Receiver<T>;

// `cap` must be at least 1.
template <class T>
std::pair<Sender<T>, Receiver<T>> bounded(size_t cap) {
  assert(cap > 0);
  auto ch = std::make_shared<impl::Chan<T>>(cap == 0 ? 1 : cap);
  return {Sender<T>(ch), Receiver<T>(ch)};
}

template <class T>
std::pair<UnboundedSender<T>, Receiver<T>> unbounded() {
  auto ch = std::make_shared<impl::Chan<T>>(impl::Chan<T>::kUnbounded);
  return {UnboundedSender<T>(ch), Receiver<T>(ch)};
}

}  // namespace mpsc
}  // namespace zor::rt
