// Sleeping, timeouts and rescheduling.
//
// Durations saturate: Duration::max() (or any span past the clock's range)
// sleeps until cancelled. Every wait here is cancellable.
#pragma once

#include "base/duration.h"
#include "base/error.h"
#include "rt/detail/wait.h"
#include "rt/task.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include <atomic>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>

namespace zor::rt {

Task<void> sleep(std::chrono::nanoseconds d);
Task<void> sleep(Duration d);
Task<void> sleep_until(std::chrono::steady_clock::time_point deadline);

// Reschedules the calling coroutine behind the work already queued on its
// executor.
Task<void> yield_now();

// The deadline passed before the operation finished.
struct Elapsed {
  const char* display() const { return "deadline has elapsed"; }
};

namespace detail {

// The shared state of one timeout: the operation runs as a child coroutine
// on `ex` (the caller's strand, or a new one) racing a timer on `ex`.
class RaceState : public std::enable_shared_from_this<RaceState> {
 public:
  virtual ~RaceState() = default;

  // The waiting parent was cancelled: pass it on to the child, which then
  // ends (aborted, or with its result) and wakes the parent.
  void forward_cancel(boost::asio::cancellation_type type);
  // Called by the child when it ended.
  void mark_done();

  std::mutex mu;
  bool done = false;  // guarded by mu
  WaitQueue<Unit> waiters;
  std::atomic<bool> timer_fired{false};
  std::atomic<bool> parent_cancelled{false};
  boost::asio::any_io_executor ex;
  boost::asio::cancellation_signal child_signal;  // emitted only on `ex`
  std::shared_ptr<void> timer;                    // a steady_timer used only on `ex`
};

template <class T>
class TimeoutState final : public RaceState {
 public:
  std::optional<std::conditional_t<std::is_void_v<T>, Unit, T>> value;  // guarded by mu
  std::exception_ptr error;                                              // guarded by mu
};

// The caller's strand when it runs on one, otherwise a new strand on the same
// context, so that coroutines racing for the caller and the cancellation
// signals between them stay serialized.
boost::asio::any_io_executor serial_executor(const boost::asio::any_io_executor& caller);

// Starts `child` on the race executor for `caller`; on the caller's own strand
// it runs at once up to its first suspension. Returns true when it already
// ended: no timer is armed then, and the race is over. Otherwise arms the
// timer and returns false. Arming after the start lets an operation that
// completes without suspending win even against a zero deadline.
bool start_race(std::shared_ptr<RaceState> st, const boost::asio::any_io_executor& caller,
                std::chrono::nanoseconds d, Task<void> child);
// Cancels the timer (on `ex`).
void end_race(const std::shared_ptr<RaceState>& st);
bool is_operation_aborted(const std::exception_ptr& e);

template <class T>
Task<void> timeout_child(std::shared_ptr<TimeoutState<T>> st, Task<T> op) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(op);
      std::lock_guard<std::mutex> lk(st->mu);
      st->value.emplace();
    } else {
      std::optional<T> v;
      v.emplace(co_await std::move(op));
      std::lock_guard<std::mutex> lk(st->mu);
      st->value.emplace(std::move(*v));
    }
  } catch (...) {
    std::lock_guard<std::mutex> lk(st->mu);
    st->error = std::current_exception();
  }
  st->mark_done();
  co_await boost::asio::this_coro::reset_cancellation_state();
}

}  // namespace detail

// Runs `op` with a deadline. The operation's own outcome wins whenever it has
// one: a result ready without suspending, or produced at the same moment the
// deadline passes, is returned. On expiry the operation is cancelled and
// awaited before Elapsed is returned, so it never runs on unobserved and a
// cancel-safe operation (a channel receive) loses nothing. An operation that
// ignores cancellation delays the Elapsed result until it ends. Exceptions
// from `op` propagate; cancelling the caller cancels `op` too.
template <class T>
Task<std::conditional_t<std::is_void_v<T>, Result<void, Elapsed>, Result<T, Elapsed>>> timeout(
    std::chrono::nanoseconds d, Task<T> op) {
  // Checked here so that a caller cancelled earlier never starts the child
  // (the wait below would throw at once and leave it running).
  detail::check_abort(co_await boost::asio::this_coro::throw_if_cancelled(),
                      co_await boost::asio::this_coro::cancellation_state);
  auto caller = co_await boost::asio::this_coro::executor;
  auto st = std::make_shared<detail::TimeoutState<T>>();
  // The operation is checked first: when it ends without suspending (the
  // common case on hot paths) there is no timer to arm or cancel and no wait.
  if (!detail::start_race(st, caller, d, detail::timeout_child<T>(st, std::move(op)))) {
    co_await detail::park<detail::Unit>(
        st,
        [](detail::TimeoutState<T>& s) -> std::optional<detail::Unit> {
          if (s.done) return detail::Unit{};
          return std::nullopt;
        },
        [](detail::TimeoutState<T>& s) -> detail::WaitQueue<detail::Unit>& { return s.waiters; });
    detail::end_race(st);
  }
  std::unique_lock<std::mutex> lk(st->mu);
  if (st->value) {
    if constexpr (std::is_void_v<T>) {
      co_return Result<void, Elapsed>{};
    } else {
      co_return Result<T, Elapsed>(std::move(*st->value));
    }
  }
  std::exception_ptr e = st->error;
  lk.unlock();
  if (st->timer_fired.load() && !st->parent_cancelled.load() && detail::is_operation_aborted(e)) {
    co_return Err(Elapsed{});
  }
  std::rethrow_exception(e);
}

template <class T>
auto timeout(Duration d, Task<T> op) {
  return timeout<T>(d.to_chrono(), std::move(op));
}

}  // namespace zor::rt
