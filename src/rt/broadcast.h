// A multi-producer, multi-consumer broadcast channel over a bounded ring.
//
// Every receiver sees every value sent after it subscribed, as long as it
// keeps up: the ring holds the last `capacity` values and a send always
// succeeds, overwriting the oldest. A receiver that fell behind gets
// RecvError Lagged(n) (n = values it missed) and continues from the oldest
// value still held. recv() fails with Closed once every sender is gone and
// the receiver has read everything. Values are copied to each receiver.
#pragma once

#include "base/error.h"
#include "rt/detail/wait.h"
#include "rt/task.h"

#include <cassert>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zor::rt::broadcast {

template <class T>
struct SendError {
  T value;
  const char* display() const { return "channel closed"; }
};

struct RecvError {
  enum class Kind { Closed, Lagged };
  Kind kind;
  uint64_t skipped = 0;  // Lagged: values missed
  bool is_lagged() const { return kind == Kind::Lagged; }
  std::string display() const {
    return kind == Kind::Closed ? "channel closed" : "channel lagged by " + std::to_string(skipped);
  }
};

struct TryRecvError {
  enum class Kind { Empty, Closed, Lagged };
  Kind kind;
  uint64_t skipped = 0;
};

namespace impl {

template <class T>
struct State {
  explicit State(size_t cap) : ring(cap) {}

  std::mutex mu;
  std::vector<std::optional<T>> ring;  // value with sequence s at ring[s % size]
  uint64_t tail = 0;                   // sequence of the next value sent
  size_t senders = 1;
  size_t receivers = 0;
  rt::detail::WaitQueue<rt::detail::Unit> waiters;

  // `mu` held. nullopt: nothing to read yet.
  std::optional<Result<T, TryRecvError>> take(uint64_t& next) {
    if (next < tail) {
      const uint64_t cap = ring.size();
      if (tail - next > cap) {
        uint64_t skipped = tail - cap - next;
        next = tail - cap;
        return Result<T, TryRecvError>(Err(TryRecvError{TryRecvError::Kind::Lagged, skipped}));
      }
      T v = *ring[next % cap];
      ++next;
      return Result<T, TryRecvError>(std::move(v));
    }
    if (senders == 0) return Result<T, TryRecvError>(Err(TryRecvError{TryRecvError::Kind::Closed, 0}));
    return std::nullopt;
  }
};

struct Waiters {
  template <class S>
  rt::detail::WaitQueue<rt::detail::Unit>& operator()(S& s) const {
    return s.waiters;
  }
};

template <class T>
Task<void> ready(std::shared_ptr<State<T>> st, std::shared_ptr<uint64_t> next_owner) {
  // A raw pointer in the attempt: the lambda is a temporary of the co_await
  // expression (see rt/task.h); `next_owner` keeps it valid meanwhile.
  const uint64_t* next = next_owner.get();
  co_await rt::detail::park<rt::detail::Unit>(
      st,
      [next](State<T>& s) -> std::optional<rt::detail::Unit> {
        if (*next < s.tail || s.senders == 0) return rt::detail::Unit{};
        return std::nullopt;
      },
      Waiters{});
}

inline RecvError to_recv_error(const TryRecvError& e) {
  if (e.kind == TryRecvError::Kind::Lagged) return RecvError{RecvError::Kind::Lagged, e.skipped};
  return RecvError{RecvError::Kind::Closed, 0};
}

template <class T>
Task<Result<T, RecvError>> recv(std::shared_ptr<State<T>> st, std::shared_ptr<uint64_t> next) {
  if (rt::detail::coop_spend()) co_await rt::yield_now();
  rt::detail::check_abort(co_await boost::asio::this_coro::throw_if_cancelled(),
                          co_await boost::asio::this_coro::cancellation_state);
  for (;;) {
    std::optional<Result<T, TryRecvError>> r;
    {
      std::lock_guard<std::mutex> lk(st->mu);
      r = st->take(*next);
    }
    if (r) {
      if (*r) co_return std::move(**r);
      co_return Err(to_recv_error(r->error()));
    }
    co_await ready<T>(st, next);
  }
}

}  // namespace impl

template <class T>
class Receiver {
 public:
  Receiver(std::shared_ptr<impl::State<T>> st, uint64_t next)
      : st_(std::move(st)), next_(std::make_shared<uint64_t>(next)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      release();
      st_ = std::move(o.st_);
      next_ = std::move(o.next_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { release(); }

  Task<Result<T, RecvError>> recv() const { return impl::recv<T>(st_, next_); }
  Result<T, TryRecvError> try_recv() const {
    std::lock_guard<std::mutex> lk(st_->mu);
    if (auto r = st_->take(*next_)) return std::move(*r);
    return Err(TryRecvError{TryRecvError::Kind::Empty, 0});
  }
  // Values sent that this receiver has not read yet (lagged ones included).
  size_t len() const {
    std::lock_guard<std::mutex> lk(st_->mu);
    return static_cast<size_t>(st_->tail - *next_);
  }
  // A new receiver that starts at the next value sent.
  Receiver resubscribe() const;

  // For select: waits until recv() would not wait. Consumes nothing.
  Task<void> ready() const { return impl::ready<T>(st_, next_); }

 private:
  void release() {
    if (!st_) return;
    std::lock_guard<std::mutex> lk(st_->mu);
    --st_->receivers;
  }
  std::shared_ptr<impl::State<T>> st_;
  std::shared_ptr<uint64_t> next_;
};

template <class T>
Receiver<T> subscribe_at_tail(const std::shared_ptr<impl::State<T>>& st) {
  uint64_t tail;
  {
    std::lock_guard<std::mutex> lk(st->mu);
    ++st->receivers;
    tail = st->tail;
  }
  return Receiver<T>(st, tail);
}

template <class T>
Receiver<T> Receiver<T>::resubscribe() const {
  return subscribe_at_tail(st_);
}

template <class T>
class Sender {
 public:
  explicit Sender(std::shared_ptr<impl::State<T>> st) : st_(std::move(st)) {}
  Sender(const Sender& o) : st_(o.st_) {
    if (!st_) return;
    std::lock_guard<std::mutex> lk(st_->mu);
    ++st_->senders;
  }
  Sender(Sender&&) noexcept = default;
  Sender& operator=(const Sender& o) {
    if (this != &o) *this = Sender(o);
    return *this;
  }
  Sender& operator=(Sender&& o) noexcept {
    if (this != &o) {
      release();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  ~Sender() { release(); }

  // Sends to every current receiver; returns how many there are. Fails
  // (value handed back) when there is none.
  Result<size_t, SendError<T>> send(T value) const {
    rt::detail::Wakeups<rt::detail::Unit> w;
    std::lock_guard<std::mutex> lk(st_->mu);
    if (st_->receivers == 0) return Err(SendError<T>{std::move(value)});
    st_->ring[st_->tail % st_->ring.size()] = std::move(value);
    ++st_->tail;
    w.add_all(st_->waiters, rt::detail::Unit{});
    return st_->receivers;
  }
  Receiver<T> subscribe() const { return subscribe_at_tail(st_); }
  size_t receiver_count() const {
    std::lock_guard<std::mutex> lk(st_->mu);
    return st_->receivers;
  }

 private:
  void release() {
    if (!st_) return;
    rt::detail::Wakeups<rt::detail::Unit> w;
    std::lock_guard<std::mutex> lk(st_->mu);
    if (--st_->senders == 0) w.add_all(st_->waiters, rt::detail::Unit{});
  }
  std::shared_ptr<impl::State<T>> st_;
};

// `capacity` (values held for slow receivers) must be at least 1.
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(size_t capacity) {
  assert(capacity > 0);
  auto st = std::make_shared<impl::State<T>>(capacity == 0 ? 1 : capacity);
  auto rx = subscribe_at_tail(st);
  return {Sender<T>(st), std::move(rx)};
}

}  // namespace zor::rt::broadcast
