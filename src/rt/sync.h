// Synchronisation primitives for tasks: Notify, Semaphore, Mutex and
// CancellationToken. All waits are cancellable and FIFO; wake-ups are posted
// to the waiter's executor after the primitive's lock is released.
// Notify::notified and Semaphore::acquire (so Mutex::lock) return without
// suspending when satisfied at once, and are TryTasks (rt/try_task.h), so
// rt::timeout answers a ready one without starting it.
//
// Each primitive keeps its state in a shared block, so waits hold no pointer
// to the (movable) owning object and permits/guards may outlive it.
#pragma once

#include "base/error.h"
#include "rt/detail/wait.h"
#include "rt/task.h"
#include "rt/try_task.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace zor::rt {

namespace detail {
struct NotifyState;
struct SemaphoreState;
struct TokenState;
}  // namespace detail

// Wakes tasks. Copies of a Notify (and of a CancellationToken) share one
// state. notify_one() wakes the longest-waiting task, or stores a single
// permit when none waits (the next notified() then returns at once; permits
// do not accumulate). notify_waiters() wakes every task waiting right now and
// stores nothing.
//
// Register-before-check: to not miss a notify_waiters() that happens between
// checking a condition and starting to wait, take a ticket first:
//   auto t = n.ticket();
//   if (!condition()) co_await n.notified(t);
// notified(t) returns at once if notify_waiters() ran since the ticket was
// taken (or a permit is stored).
class Notify {
 public:
  struct Ticket {
    uint64_t generation = 0;
  };

  Notify();

  void notify_one() const;
  void notify_waiters() const;

  TryTask<void> notified() const;
  Ticket ticket() const;
  TryTask<void> notified(Ticket t) const;

  // For select: consumes a stored permit or observes a notify_waiters() since
  // `t` (advancing `t`); false when there is nothing to take.
  bool try_notified(Ticket& t) const;
  // For select: waits until try_notified(t) may succeed. Consumes nothing.
  Task<void> ready(Ticket t) const;

 private:
  std::shared_ptr<detail::NotifyState> st_;
};

struct AcquireError {
  const char* display() const { return "semaphore closed"; }
};

struct TryAcquireError {
  enum class Kind { Closed, NoPermits };
  Kind kind;
  bool is_closed() const { return kind == Kind::Closed; }
  const char* display() const { return kind == Kind::Closed ? "semaphore closed" : "no permits available"; }
};

// Permits taken from a Semaphore; returned to it when destroyed.
class SemaphorePermit {
 public:
  SemaphorePermit() = default;
  SemaphorePermit(std::shared_ptr<detail::SemaphoreState> st, size_t n) : st_(std::move(st)), n_(n) {}
  SemaphorePermit(SemaphorePermit&& o) noexcept : st_(std::move(o.st_)), n_(std::exchange(o.n_, 0)) {}
  SemaphorePermit& operator=(SemaphorePermit&& o) noexcept;
  SemaphorePermit(const SemaphorePermit&) = delete;
  SemaphorePermit& operator=(const SemaphorePermit&) = delete;
  ~SemaphorePermit();

  size_t count() const { return n_; }
  // Drops the permits without returning them: the semaphore shrinks.
  void forget() {
    st_.reset();
    n_ = 0;
  }

 private:
  std::shared_ptr<detail::SemaphoreState> st_;
  size_t n_ = 0;
};

// A counting semaphore. Fair: waiters are served strictly in arrival order,
// so a large request is never starved by smaller ones behind it (they wait
// too). close() fails every current and future acquire. Destroying the
// Semaphore closes it.
class Semaphore {
 public:
  static constexpr size_t kMaxPermits = SIZE_MAX >> 3;

  explicit Semaphore(size_t permits);
  Semaphore(Semaphore&&) noexcept = default;
  Semaphore& operator=(Semaphore&&) noexcept = default;
  ~Semaphore();

  TryTask<Result<SemaphorePermit, AcquireError>> acquire(size_t n = 1) const;
  Result<SemaphorePermit, TryAcquireError> try_acquire(size_t n = 1) const;
  void add_permits(size_t n) const;
  // Removes up to `n` currently available permits; returns how many.
  size_t forget_permits(size_t n) const;
  void close() const;
  bool is_closed() const;
  size_t available_permits() const;

 private:
  std::shared_ptr<detail::SemaphoreState> st_;
};

// An asynchronous mutex around a T. lock() waits in FIFO order. A guard
// refers to the Mutex, which must outlive it.
template <class T>
class Mutex {
 public:
  class Guard {
   public:
    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }

   private:
    friend class Mutex;
    Guard(SemaphorePermit p, T* v) : permit_(std::move(p)), value_(v) {}
    SemaphorePermit permit_;
    T* value_;
  };

  explicit Mutex(T value = T{}) : sem_(1), value_(std::move(value)) {}
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  Task<Guard> lock() { return lock_impl(sem_.acquire(1), &value_); }
  std::optional<Guard> try_lock() {
    auto p = sem_.try_acquire(1);
    if (!p) return std::nullopt;
    return Guard(std::move(*p), &value_);
  }

 private:
  static Task<Guard> lock_impl(Task<Result<SemaphorePermit, AcquireError>> acquire, T* value) {
    auto p = co_await std::move(acquire);
    // Never closed: the semaphore is private to this mutex.
    co_return Guard(std::move(*p), value);
  }
  Semaphore sem_;
  T value_;
};

// A cancellation flag shared by copies, with child tokens: cancelling a token
// cancels its children (and theirs), never its parent. A child created from
// an already cancelled token starts cancelled. A child keeps its ancestors'
// link alive, so cancellation still reaches it when intermediate tokens have
// been dropped.
class CancellationToken {
 public:
  CancellationToken();

  void cancel() const;
  bool is_cancelled() const;
  // Completes once cancelled (at once if it already is).
  Task<void> cancelled() const;
  CancellationToken child_token() const;

 private:
  explicit CancellationToken(std::shared_ptr<detail::TokenState> st) : st_(std::move(st)) {}
  std::shared_ptr<detail::TokenState> st_;
};

}  // namespace zor::rt
