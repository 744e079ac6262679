// A single-value channel that keeps only the latest value.
//
// Every send stores the value, bumps the channel's version and wakes every
// waiting receiver, even when the new value equals the old one. A receiver
// remembers the version it has seen; changed() completes when the channel's
// version differs from it (and marks it seen), and fails with Closed once the
// sender is gone and nothing unseen is left. Receivers are copyable; each copy
// tracks its own seen version.
//
// borrow() holds a shared lock on the value: never keep a Ref across a
// co_await or while sending on the same channel.
#pragma once

#include "base/error.h"
#include "rt/detail/wait.h"
#include "rt/task.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <utility>

namespace zor::rt::watch {

struct Closed {
  const char* display() const { return "channel closed"; }
};

template <class T>
struct SendError {
  T value;
  const char* display() const { return "channel closed"; }
};

namespace impl {

template <class T>
struct State {
  explicit State(T init) : value(std::move(init)) {}

  std::shared_mutex value_mu;
  T value;                         // guarded by value_mu
  std::atomic<uint64_t> version{0};  // changed with value_mu held exclusively

  std::mutex mu;  // guards the fields below and waiters
  bool sender_alive = true;
  size_t receivers = 0;
  rt::detail::WaitQueue<rt::detail::Unit> waiters;
  rt::detail::WaitQueue<rt::detail::Unit> closed_waiters;  // Sender::closed()
};

struct Waiters {
  template <class S>
  rt::detail::WaitQueue<rt::detail::Unit>& operator()(S& s) const {
    return s.waiters;
  }
};

// Completes when the version differs from *seen or the sender is gone.
template <class T>
Task<void> ready(std::shared_ptr<State<T>> st, std::shared_ptr<uint64_t> seen_owner) {
  // A raw pointer in the attempt: the lambda is a temporary of the co_await
  // expression (see rt/task.h); `seen_owner` keeps it valid meanwhile.
  const uint64_t* seen = seen_owner.get();
  co_await rt::detail::park<rt::detail::Unit>(
      st,
      [seen](State<T>& s) -> std::optional<rt::detail::Unit> {
        if (s.version.load() != *seen || !s.sender_alive) return rt::detail::Unit{};
        return std::nullopt;
      },
      Waiters{});
}

template <class T>
Task<Result<void, Closed>> changed(std::shared_ptr<State<T>> st, std::shared_ptr<uint64_t> seen) {
  if (rt::detail::coop_spend()) co_await rt::yield_now();
  rt::detail::check_abort(co_await boost::asio::this_coro::throw_if_cancelled(),
                          co_await boost::asio::this_coro::cancellation_state);
  for (;;) {
    {
      std::lock_guard<std::mutex> lk(st->mu);
      const uint64_t v = st->version.load();
      if (v != *seen) {
        *seen = v;
        co_return Result<void, Closed>{};
      }
      if (!st->sender_alive) co_return Err(Closed{});
    }
    co_await ready<T>(st, seen);
  }
}

}  // namespace impl

// A shared-locked view of the current value.
template <class T>
class Ref {
 public:
  Ref(std::shared_lock<std::shared_mutex> lk, const T* v, bool changed)
      : lk_(std::move(lk)), v_(v), changed_(changed) {}
  const T& operator*() const { return *v_; }
  const T* operator->() const { return v_; }
  // Whether this value had not been seen by the receiver before.
  bool has_changed() const { return changed_; }

 private:
  std::shared_lock<std::shared_mutex> lk_;
  const T* v_;
  bool changed_;
};

template <class T>
class Receiver {
 public:
  Receiver(std::shared_ptr<impl::State<T>> st, uint64_t seen)
      : st_(std::move(st)), seen_(std::make_shared<uint64_t>(seen)) {
    std::lock_guard<std::mutex> lk(st_->mu);
    ++st_->receivers;
  }
  Receiver(const Receiver& o) : st_(o.st_), seen_(std::make_shared<uint64_t>(o.seen_ ? *o.seen_ : 0)) {
    if (!st_) return;
    std::lock_guard<std::mutex> lk(st_->mu);
    ++st_->receivers;
  }
  Receiver(Receiver&& o) noexcept = default;
  Receiver& operator=(const Receiver& o) {
    if (this != &o) *this = Receiver(o);
    return *this;
  }
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      release();
      st_ = std::move(o.st_);
      seen_ = std::move(o.seen_);
    }
    return *this;
  }
  ~Receiver() { release(); }

  // Waits for a version this receiver has not seen, then marks it seen.
  Task<Result<void, Closed>> changed() const { return impl::changed<T>(st_, seen_); }
  // Ok(true) when an unseen value is there; Closed when the sender is gone.
  Result<bool, Closed> has_changed() const {
    std::lock_guard<std::mutex> lk(st_->mu);
    if (!st_->sender_alive) return Err(Closed{});
    return st_->version.load() != *seen_;
  }
  Ref<T> borrow() const {
    std::shared_lock<std::shared_mutex> lk(st_->value_mu);
    bool changed = st_->version.load() != *seen_;
    return Ref<T>(std::move(lk), &st_->value, changed);
  }
  Ref<T> borrow_and_update() const {
    std::shared_lock<std::shared_mutex> lk(st_->value_mu);
    uint64_t v = st_->version.load();
    bool changed = v != *seen_;
    *seen_ = v;
    return Ref<T>(std::move(lk), &st_->value, changed);
  }
  // The channel's current version and the one this receiver has seen.
  uint64_t version() const { return st_->version.load(); }
  uint64_t seen_version() const { return *seen_; }

  // For select: waits until changed() would not wait. Marks nothing.
  Task<void> ready() const { return impl::ready<T>(st_, seen_); }

 private:
  void release() {
    if (!st_) return;
    rt::detail::Wakeups<rt::detail::Unit> w;
    std::lock_guard<std::mutex> lk(st_->mu);
    if (--st_->receivers == 0) w.add_all(st_->closed_waiters, rt::detail::Unit{});
  }
  std::shared_ptr<impl::State<T>> st_;
  std::shared_ptr<uint64_t> seen_;
};

template <class T>
class Sender {
 public:
  explicit Sender(std::shared_ptr<impl::State<T>> st) : st_(std::move(st)) {}
  Sender(Sender&&) noexcept = default;
  Sender& operator=(Sender&& o) noexcept {
    if (this != &o) {
      release();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;
  ~Sender() { release(); }

  // Stores the value and wakes every receiver. Fails (value handed back,
  // nothing stored) when no receiver is left.
  Result<void, SendError<T>> send(T value) const {
    {
      std::lock_guard<std::mutex> lk(st_->mu);
      if (st_->receivers == 0) return Err(SendError<T>{std::move(value)});
    }
    (void)send_replace(std::move(value));
    return {};
  }
  // Stores the value whether or not anyone listens; returns the old one.
  T send_replace(T value) const {
    {
      std::unique_lock<std::shared_mutex> vlk(st_->value_mu);
      std::swap(value, st_->value);
      st_->version.fetch_add(1);
    }
    rt::detail::Wakeups<rt::detail::Unit> w;
    std::lock_guard<std::mutex> lk(st_->mu);
    w.add_all(st_->waiters, rt::detail::Unit{});
    return value;
  }
  Ref<T> borrow() const {
    std::shared_lock<std::shared_mutex> lk(st_->value_mu);
    return Ref<T>(std::move(lk), &st_->value, false);
  }
  Receiver<T> subscribe() const { return Receiver<T>(st_, st_->version.load()); }
  size_t receiver_count() const {
    std::lock_guard<std::mutex> lk(st_->mu);
    return st_->receivers;
  }
  bool is_closed() const { return receiver_count() == 0; }
  // Completes when every receiver is gone.
  Task<void> closed() const {
    return [](std::shared_ptr<impl::State<T>> st) -> Task<void> {
      co_await rt::detail::park<rt::detail::Unit>(
          st,
          [](impl::State<T>& s) -> std::optional<rt::detail::Unit> {
            if (s.receivers == 0) return rt::detail::Unit{};
            return std::nullopt;
          },
          [](impl::State<T>& s) -> rt::detail::WaitQueue<rt::detail::Unit>& { return s.closed_waiters; });
    }(st_);
  }

 private:
  void release() {
    if (!st_) return;
    rt::detail::Wakeups<rt::detail::Unit> w;
    std::lock_guard<std::mutex> lk(st_->mu);
    st_->sender_alive = false;
    w.add_all(st_->waiters, rt::detail::Unit{});
  }
  std::shared_ptr<impl::State<T>> st_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel(T init) {
  auto st = std::make_shared<impl::State<T>>(std::move(init));
  Receiver<T> rx(st, 0);
  return {Sender<T>(st), std::move(rx)};
}

}  // namespace zor::rt::watch
