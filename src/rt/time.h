// Sleeping, timeouts and rescheduling.
//
// Durations saturate: Duration::max() (or any span past the clock's range)
// sleeps until cancelled. Every wait here is cancellable.
//
// Deadlines (rt::timeout) cost nothing until the operation suspends. Most
// timed operations on hot paths are ready (an item buffered, a permit
// stored), so a deadline is paid for only when it can matter:
// - A TryTask (rt/try_task.h: mpsc and oneshot receives, Notify, semaphore
//   acquires) is first attempted without running its task: a ready result
//   is returned from timeout's own frame, nothing else started.
// - Any other task, or a TryTask that would wait, is run at once, inline
//   in the caller's own thread of execution with a cancellation state of its
//   own (rt/detail/timeout_awaiter.h): rt::timeout returns an awaitable, not
//   a coroutine, so nothing but the task's own frame exists. If it ends
//   without suspending, its outcome is returned: no timer, no shared state,
//   no post, no allocation.
// - Only once it has suspended is the race set up: a shared state, the
//   deadline in the runtime's deadline queue (rt/detail/deadline_queue.h:
//   one timer per runtime waits for the earliest deadline, so arming and
//   taking back a deadline does not touch the kernel's timer), and a hook
//   that forwards the caller's cancellation. The strand keeps the suspended
//   operation from resuming until that is done.
// On expiry the operation's signal is emitted on the strand: its state is
// then cancelled for good, so an operation that swallows the abort is
// aborted again at its next wait. A cancelled caller forwards the
// cancellation the same way, and the timeout returns when the operation
// ends. A caller that is not on a strand (no rt task is one) gets the
// operation spawned on a new strand instead, the race again set up only if
// it suspends.
#pragma once

#include "base/duration.h"
#include "base/error.h"
#include "rt/detail/timeout_awaiter.h"
#include "rt/detail/wait.h"
#include "rt/task.h"
#include "rt/try_task.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/version.hpp>

#include <atomic>
#include <chrono>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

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

template <class T>
using TimeoutResult = std::conditional_t<std::is_void_v<T>, Result<void, Elapsed>, Result<T, Elapsed>>;

namespace detail {

// What the timed operation ended with: its value, or what it threw.
template <class T>
struct Outcome {
  std::optional<typename TryTask<T>::Value> value;
  std::exception_ptr error;
};

// The state of a timeout whose operation suspended, shared by the waiting
// caller, the operation (the child) and the timer, which all run on `ex`.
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
  // The child's cancellation signal while the child may still use it; read,
  // emitted and cleared only on `ex`.
  boost::asio::cancellation_signal* child_signal = nullptr;
  // The signal of a child spawned on a strand of its own.
  boost::asio::cancellation_signal own_signal;
  // Where the deadline waits: the runtime's deadline queue (an opaque
  // service of its io_context, with the entry's key), or else `timer`, a
  // steady_timer used only on `ex`. Set when armed, before anything else
  // can see the race.
  void* deadline_queue = nullptr;
  std::pair<std::chrono::steady_clock::time_point, uint64_t> deadline_key{};
  std::shared_ptr<void> timer;
};

template <class T>
class TimeoutState final : public RaceState {
 public:
  Outcome<T> outcome;  // guarded by mu
};

// True for the executors that serialise what runs on them (the strands every
// rt task runs on).
bool is_strand(const boost::asio::any_io_executor& ex);

// The caller's strand when it runs on one, otherwise a new strand on the same
// context, so that coroutines racing for the caller and the cancellation
// signals between them stay serialized.
boost::asio::any_io_executor serial_executor(const boost::asio::any_io_executor& caller);

// Arms the deadline `d` from now: when it passes, the child's signal is
// emitted on `st->ex`. On an io_context the deadline joins the context's
// deadline queue (rt/detail/deadline_queue.h), where one timer serves every
// timeout; elsewhere it gets a timer of its own. Counted in deadlines_armed().
void arm_deadline(const std::shared_ptr<RaceState>& st, std::chrono::nanoseconds d);
// Takes the deadline back; `on_ex` when the caller runs on `st->ex`.
void end_race(const std::shared_ptr<RaceState>& st, bool on_ex);
// Deadlines armed by rt::timeout since the process started (for tests: an
// operation that completes without suspending arms none).
uint64_t deadlines_armed();

// Test seam. While a hook is installed, a deadline is not put on a timer but
// handed to the hook, and passes only when its fire() is called.
class DeadlineHandle {
 public:
  explicit DeadlineHandle(std::weak_ptr<RaceState> st) : st_(std::move(st)) {}
  // Does what the timer does when the deadline passes, posted to the race's
  // strand (behind what is already queued there). Nothing once the timeout
  // has returned.
  void fire() const;

 private:
  std::weak_ptr<RaceState> st_;
};
// An empty hook puts deadlines on timers again. Install it while no timeout
// is arming a deadline.
void set_deadline_hook(std::function<void(DeadlineHandle)> hook);
bool is_operation_aborted(const std::exception_ptr& e);

template <class T>
TimeoutResult<T> timeout_result(Outcome<T>& out, bool elapsed) {
  if (out.value) {
    if constexpr (std::is_void_v<T>) {
      return TimeoutResult<T>{};
    } else {
      return TimeoutResult<T>(std::move(*out.value));
    }
  }
  // Taken out, so that only the caller's thread owns what it rethrows: the
  // shared state may go on another thread.
  std::exception_ptr error = std::move(out.error);
  if (elapsed && is_operation_aborted(error)) return Err(Elapsed{});
  std::rethrow_exception(error);
}

// ---- a child spawned on a strand of its own (callers not on a strand) ----

// Starts `child` on a new strand for `caller` (where it may run at once up to
// its first suspension). Returns true when it already ended.
bool start_race(std::shared_ptr<RaceState> st, const boost::asio::any_io_executor& caller, Task<void> child);

template <class T>
Task<void> timeout_child(std::shared_ptr<TimeoutState<T>> st, Task<T> op) {
  Outcome<T> out;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(op);
      out.value.emplace();
    } else {
      out.value.emplace(co_await std::move(op));
    }
  } catch (...) {
    out.error = std::current_exception();
  }
  {
    std::lock_guard<std::mutex> lk(st->mu);
    st->outcome = std::move(out);
  }
  st->mark_done();
  co_await boost::asio::this_coro::reset_cancellation_state();
}

// rt::timeout for a caller that is not on a strand: `op` runs as a child on a
// strand of its own, and the race is set up if it suspends.
template <class T>
Task<TimeoutResult<T>> timeout_spawned(std::chrono::nanoseconds d, Task<T> op) {
  auto caller = co_await boost::asio::this_coro::executor;
  auto st = std::make_shared<TimeoutState<T>>();
  if (start_race(st, caller, timeout_child<T>(st, std::move(op)))) {
    std::lock_guard<std::mutex> lk(st->mu);
    co_return timeout_result<T>(st->outcome, false);
  }
  // Armed after the start, so an operation that completes without
  // suspending wins even against a zero deadline.
  arm_deadline(st, d);
  co_await park<Unit>(
      st,
      [](TimeoutState<T>& s) -> std::optional<Unit> {
        if (s.done) return Unit{};
        return std::nullopt;
      },
      [](TimeoutState<T>& s) -> WaitQueue<Unit>& { return s.waiters; });
  end_race(st, false);
  const bool elapsed = st->timer_fired.load() && !st->parent_cancelled.load();
  std::lock_guard<std::mutex> lk(st->mu);
  co_return timeout_result<T>(st->outcome, elapsed);
}

// In the caller's cancellation slot while a timed operation is suspended:
// the caller's cancellation reaches the operation.
struct ForwardCancel {
  std::shared_ptr<RaceState> st;
  void operator()(boost::asio::cancellation_type type) const { st->forward_cancel(type); }
};

// The timed operation's result: what it returned, Elapsed when the deadline
// aborted it, or what it threw.
template <class T>
TimeoutResult<T> take_outcome(Task<T>& op, bool elapsed) {
  if (!elapsed) {
    if constexpr (std::is_void_v<T>) {
      op.await_resume();
      return TimeoutResult<T>{};
    } else {
      return TimeoutResult<T>(op.await_resume());
    }
  }
  try {
    if constexpr (std::is_void_v<T>) {
      op.await_resume();
      return TimeoutResult<T>{};
    } else {
      return TimeoutResult<T>(op.await_resume());
    }
  } catch (...) {
    if (elapsed && is_operation_aborted(std::current_exception())) return Err(Elapsed{});
    throw;
  }
}

// The strand check made on every timeout. The bytes of the last executor
// the calling thread found to be a strand settle it without asking the
// executor: an executor with the same bytes has the same type (they include
// its type's function table).
inline thread_local unsigned char last_strand_bytes[sizeof(boost::asio::any_io_executor)] = {};
bool runs_serialized_uncached(const boost::asio::any_io_executor& ex);
inline bool runs_serialized(const boost::asio::any_io_executor& ex) {
  if (std::memcmp(static_cast<const void*>(&ex), last_strand_bytes, sizeof ex) == 0) return true;
  return runs_serialized_uncached(ex);
}

template <class T>
class TimeoutAwaiter;

}  // namespace detail

// Runs `op` with a deadline. The operation's own outcome wins whenever it has
// one: a result ready without suspending, or produced at the same moment the
// deadline passes, is returned. On expiry the operation is cancelled and
// awaited before Elapsed is returned, so it never runs on unobserved and a
// cancel-safe operation (a channel receive) loses nothing. An operation that
// ignores cancellation delays the Elapsed result until it ends. Exceptions
// from `op` propagate; cancelling the caller cancels `op` too. The deadline
// is armed only if `op` suspends (see the top of this file).
//
// The result is awaited at once (`co_await rt::timeout(d, op)`, or
// `co_await std::move(t)` when named); task() or a conversion makes it a
// Task<TimeoutResult<T>> to spawn or store.
template <class T>
class [[nodiscard]] Timeout {
 public:
  Timeout(std::chrono::nanoseconds d, Task<T> op) noexcept : deadline_(d), op_(std::move(op)) {}
  // A TryTask is first attempted without running its task.
  Timeout(std::chrono::nanoseconds d, TryTask<T> op) noexcept
      : deadline_(d), attempt_(op.attempt_), source_(op.source_), arg_(op.arg_), op_(std::move(op)) {}
  Timeout(Timeout&&) noexcept = default;
  Timeout& operator=(Timeout&&) = delete;

  Task<TimeoutResult<T>> task() && { return as_task(std::move(*this)); }
  operator Task<TimeoutResult<T>>() && { return std::move(*this).task(); }

  // What makes Asio's coroutines accept it: only its type is ever used.
  template <class Token>
  auto operator()(Token&& token) && -> decltype(boost::asio::async_initiate<Token, void(detail::TimeoutDone<T>)>(
      detail::NoInitiation{}, token));

 private:
  friend class detail::TimeoutAwaiter<T>;

  static Task<TimeoutResult<T>> as_task(Timeout t) { co_return co_await std::move(t); }

  std::chrono::nanoseconds deadline_;
  typename TryTask<T>::Attempt attempt_ = nullptr;  // set for a TryTask
  void* source_ = nullptr;
  uint64_t arg_ = 0;
  Task<T> op_;
};

namespace detail {

// Awaiting a Timeout after a yield, for when the cooperative budget ran out.
template <class T>
Task<TimeoutResult<T>> timeout_after_yield(Timeout<T> t) {
  co_await yield_now();
  detail::check_abort(co_await boost::asio::this_coro::throw_if_cancelled(),
                      co_await boost::asio::this_coro::cancellation_state);
  co_return co_await std::move(t);
}

// What awaiting a Timeout<T> does (see rt/detail/timeout_awaiter.h). Lives
// in the caller's frame for the whole await, as does the Timeout.
template <class T>
class TimeoutAwaiter {
 public:
  explicit TimeoutAwaiter(Timeout<T>& t) noexcept : t_(t) {}
  TimeoutAwaiter(const TimeoutAwaiter&) = delete;
  TimeoutAwaiter& operator=(const TimeoutAwaiter&) = delete;
  // Destroyed with a cell only when the caller's stack is unwound while the
  // operation is suspended (its wait abandoned at shutdown).
  ~TimeoutAwaiter() {
    if (cell_) [[unlikely]]
      abandon();
  }

  // A TryTask that would not wait is answered here, its task never started.
  // Like the operation itself, it first spends the cooperative budget; when
  // that runs out the timeout yields first (in await_suspend).
  bool await_ready() {
    if (!t_.attempt_) return false;
    if (coop_spend()) {
      yield_first_ = true;
      return false;
    }
    ready_ = t_.attempt_(t_.source_, t_.arg_);
    return ready_.has_value();
  }

  // Runs the operation until it ends (false: the caller goes on at once) or
  // suspends (true).
  template <class U>
  bool await_suspend(std::coroutine_handle<boost::asio::detail::awaitable_frame<U, boost::asio::any_io_executor>> h) {
    FrameBase* caller = &h.promise();
    ThreadOfExecution* thread = caller->*AttachedThread::member;
    entry_ = thread->entry_point();
    if (yield_first_) {
      spawned_ = timeout_after_yield<T>(std::move(t_));
      spawned_.await_suspend(h);
      return true;
    }
    if (!runs_serialized(FrameLinks::executor(entry_))) {
      spawned_ = timeout_spawned<T>(t_.deadline_, std::move(t_.op_));
      spawned_.await_suspend(h);
      return true;
    }
    cell_ = take_cell();
    saved_state_ = std::exchange(FrameLinks::state(entry_), cell_->state);
    saved_parent_ = std::exchange(FrameLinks::parent_slot(entry_), cell_->signal.slot());
    saved_throw_ = std::exchange(FrameLinks::throw_if_cancelled(entry_), true);
    // Set if an operation completing inside the operation's own initiation
    // resumed the caller already (this awaiter may then be gone).
    bool resumed = false;
    resumed_ = &resumed;
    t_.op_.await_suspend(h);
    for (;;) {
      FrameBase* top = FrameLinks::top_of_stack(entry_);
      if (top == caller) {
        resumed_ = nullptr;
        return false;
      }
      // The stack went to the operation it waits on.
      if (thread->entry_point() == nullptr) break;
      top->resume();
      if (resumed) return true;
    }
    resumed_ = nullptr;
    race_ = std::make_shared<RaceState>();
    race_->ex = FrameLinks::executor(entry_);
    race_->child_signal = &cell_->signal;
    if (auto slot = saved_state_.slot(); slot.is_connected()) slot.template emplace<ForwardCancel>(race_);
    arm_deadline(race_, t_.deadline_);
    return true;
  }

  TimeoutResult<T> await_resume() {
    if (ready_) {
      if constexpr (std::is_void_v<T>) {
        return TimeoutResult<T>{};
      } else {
        return TimeoutResult<T>(std::move(*ready_));
      }
    }
    if (resumed_) *std::exchange(resumed_, nullptr) = true;
    if (spawned_.valid()) return spawned_.await_resume();
    bool elapsed = false;
    if (race_) {
      if (auto slot = saved_state_.slot(); slot.is_connected()) slot.clear();
      end_race(race_, true);
      race_->child_signal = nullptr;
      elapsed = race_->timer_fired.load() && !race_->parent_cancelled.load();
      race_.reset();
    }
    // The operation may have reset its cancellation state: keep what it left.
    cell_->state = FrameLinks::state(entry_);
    FrameLinks::state(entry_) = saved_state_;
    FrameLinks::parent_slot(entry_) = saved_parent_;
    FrameLinks::throw_if_cancelled(entry_) = saved_throw_;
    give_cell(std::exchange(cell_, nullptr));
    return take_outcome<T>(t_.op_, elapsed);
  }

 private:
  [[gnu::noinline]] void abandon() {
    // The operation's frames go first: their pending waits are hooked to the
    // cell's state.
    { auto frames = std::move(t_.op_); }
    if (race_) {
      race_->child_signal = nullptr;
      end_race(race_, false);
    }
    delete std::exchange(cell_, nullptr);
  }

  Timeout<T>& t_;
  std::optional<typename TryTask<T>::Value> ready_;
  bool yield_first_ = false;
  Task<TimeoutResult<T>> spawned_;  // after a yield, or for a caller not on a strand
  FrameLinks::Entry* entry_ = nullptr;
  CancelCell* cell_ = nullptr;  // while the operation runs
  boost::asio::cancellation_state saved_state_;
  boost::asio::cancellation_slot saved_parent_;
  bool saved_throw_ = true;
  bool* resumed_ = nullptr;  // while await_suspend runs the operation
  std::shared_ptr<RaceState> race_;  // once the operation suspended
};

}  // namespace detail

template <class T>
Timeout<T> timeout(std::chrono::nanoseconds d, Task<T> op) {
  return Timeout<T>(d, std::move(op));
}

// The same for the rt waits that can be attempted without running (see
// rt/try_task.h): a ready one is answered without even starting its task.
template <class T>
Timeout<T> timeout(std::chrono::nanoseconds d, TryTask<T> op) {
  return Timeout<T>(d, std::move(op));
}

// A deadline around a timed operation (the inner one's result in the outer's).
template <class T>
Timeout<TimeoutResult<T>> timeout(std::chrono::nanoseconds d, Timeout<T> op) {
  return Timeout<TimeoutResult<T>>(d, std::move(op).task());
}

template <class T>
Timeout<T> timeout(Duration d, Task<T> op) {
  return Timeout<T>(d.to_chrono(), std::move(op));
}

template <class T>
Timeout<T> timeout(Duration d, TryTask<T> op) {
  return Timeout<T>(d.to_chrono(), std::move(op));
}

template <class T>
Timeout<TimeoutResult<T>> timeout(Duration d, Timeout<T> op) {
  return Timeout<TimeoutResult<T>>(d.to_chrono(), std::move(op).task());
}

}  // namespace zor::rt

namespace boost::asio::detail {

// The awaiter Asio builds for `co_await rt::timeout(d, task)`.
template <class T, class Op>
class awaitable_async_op<void(zor::rt::detail::TimeoutDone<T>), Op, any_io_executor>
    : public zor::rt::detail::TimeoutAwaiter<T> {
 public:
  awaitable_async_op(Op&& op, awaitable_frame_base<any_io_executor>*) noexcept
      : zor::rt::detail::TimeoutAwaiter<T>(op) {}
};

}  // namespace boost::asio::detail
