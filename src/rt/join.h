// Spawned tasks and their handles.
//
// spawn() runs a Task on its own strand of a runtime executor and returns a
// JoinHandle. Dropping the handle detaches the task (it keeps running);
// abort() cancels it at its next suspension point: the rt operation, timer or
// socket operation it is (or next) waiting on completes with
// operation_aborted and the coroutine unwinds. join() waits for the end and
// reports a task that threw as Panicked (with the exception's what()) and an
// aborted task as Cancelled. A task never loses its exception.
#pragma once

#include "base/error.h"
#include "rt/detail/wait.h"
#include "rt/task.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include <atomic>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

namespace zor::rt {

struct JoinError {
  enum class Kind { Cancelled, Panicked };
  Kind kind = Kind::Cancelled;
  // What the task threw (its what()), or why it was cancelled.
  std::string text;
  // The escaped exception itself (Panicked only), for callers that re-raise it.
  std::exception_ptr panic;

  bool is_cancelled() const { return kind == Kind::Cancelled; }
  bool is_panic() const { return kind == Kind::Panicked; }
};

namespace detail {

// Shared state of one spawned task. `mu` guards the outcome and `joiners`.
class TaskCoreBase : public std::enable_shared_from_this<TaskCoreBase> {
 public:
  enum class State { Running, Ok, Cancelled, Panicked };

  TaskCoreBase() = default;
  TaskCoreBase(const TaskCoreBase&) = delete;
  TaskCoreBase& operator=(const TaskCoreBase&) = delete;
  virtual ~TaskCoreBase() = default;

  // Sets the abort flag and, for async tasks, emits terminal cancellation on
  // the task's strand (the only place its cancellation signal is touched).
  void request_abort();
  // Records an exception that escaped the task: Cancelled when an abort was
  // requested, Panicked otherwise.
  void finish_exception(std::exception_ptr e);
  void finish_panic(std::exception_ptr e);
  void finish_cancelled(std::string why);
  // Blocks the calling thread until the task has finished.
  void wait_blocking();

  std::mutex mu;
  WaitQueue<Unit> joiners;
  State state = State::Running;  // guarded by mu
  std::string text;              // guarded by mu
  std::exception_ptr panic;      // guarded by mu
  std::atomic<bool> finished{false};
  std::atomic<bool> abort_requested{false};
  // The task's strand while it runs (guarded by mu); empty for blocking
  // tasks and once finished.
  boost::asio::any_io_executor strand;
  // Emitted only on `strand`. Shared with the spawn machinery, which may use
  // it after this core is gone.
  std::shared_ptr<boost::asio::cancellation_signal> signal = std::make_shared<boost::asio::cancellation_signal>();
  // Run once (with `mu` held, after `finished` is set) when the task ends:
  // wakes a block_on caller that drives the task on its own thread. Guarded
  // by mu; it must not take `mu` itself.
  std::function<void()> finish_listener;

 protected:
  // With `mu` held: records the end and schedules the joiners.
  void mark_locked(State s, std::exception_ptr e, std::string why, Wakeups<Unit>& w);

 private:
  std::condition_variable cv_;
};

template <class T>
class TaskCore final : public TaskCoreBase {
 public:
  void finish_ok(T v) {
    Wakeups<Unit> w;
    std::lock_guard<std::mutex> lk(mu);
    if (state != State::Running) return;
    value.emplace(std::move(v));
    mark_locked(State::Ok, nullptr, {}, w);
  }
  std::optional<T> value;  // guarded by mu
};

template <>
class TaskCore<void> final : public TaskCoreBase {
 public:
  void finish_ok() {
    Wakeups<Unit> w;
    std::lock_guard<std::mutex> lk(mu);
    if (state != State::Running) return;
    mark_locked(State::Ok, nullptr, {}, w);
  }
};

// The outcome of a finished task. The value is copied when T is copyable (so
// join is re-awaitable) and moved out otherwise (a later join then reports
// Panicked "task output already taken").
template <class T>
Result<T, JoinError> read_outcome(TaskCore<T>& c) {
  std::lock_guard<std::mutex> lk(c.mu);
  switch (c.state) {
    case TaskCoreBase::State::Ok:
      if constexpr (std::is_void_v<T>) {
        return {};
      } else if constexpr (std::is_copy_constructible_v<T>) {
        return *c.value;
      } else {
        if (!c.value) return Err(JoinError{JoinError::Kind::Panicked, "task output already taken", nullptr});
        T v = std::move(*c.value);
        c.value.reset();
        return v;
      }
    case TaskCoreBase::State::Panicked:
      return Err(JoinError{JoinError::Kind::Panicked, c.text, c.panic});
    case TaskCoreBase::State::Cancelled:
    case TaskCoreBase::State::Running:
      break;
  }
  return Err(JoinError{JoinError::Kind::Cancelled, c.text, nullptr});
}

// The outcome moved out whatever T is, for a reader that is the only one
// (block_on): the core keeps no copy, so nothing the output owns outlives
// the caller's use of it while the task's frame is still being released.
template <class T>
Result<T, JoinError> take_outcome(TaskCore<T>& c) {
  if constexpr (!std::is_void_v<T>) {
    std::lock_guard<std::mutex> lk(c.mu);
    if (c.state == TaskCoreBase::State::Ok && c.value) {
      T v = std::move(*c.value);
      c.value.reset();
      return v;
    }
  }
  return read_outcome(c);
}


// Marks the task Cancelled if its frame is destroyed before it finished
// (runtime shut down with the task queued, possibly before it ever ran).
// Passed as a coroutine parameter so it exists from the frame's creation.
struct FinishGuard {
  std::shared_ptr<TaskCoreBase> core;
  explicit FinishGuard(std::shared_ptr<TaskCoreBase> c) : core(std::move(c)) {}
  FinishGuard(FinishGuard&&) noexcept = default;
  FinishGuard(const FinishGuard&) = delete;
  ~FinishGuard() {
    if (core) core->finish_cancelled("runtime shut down");
  }
};


template <class T>
Task<void> run_task(std::shared_ptr<TaskCore<T>> core, Task<T> task, FinishGuard) {
  try {
    // The task's frame (and so everything it owns) is destroyed inside the
    // co_await, before joiners are told it finished.
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      core->finish_ok();
    } else {
      std::optional<T> v;
      v.emplace(co_await std::move(task));
      core->finish_ok(std::move(*v));
    }
  } catch (...) {
    core->finish_exception(std::current_exception());
  }
  // Leave no pending cancellation for the spawn machinery's own final step.
  co_await boost::asio::this_coro::reset_cancellation_state();
}

// Starts `body` on a fresh strand of `ex` with `core`'s cancellation signal
// bound to it. Marks `core` Cancelled when `ex`'s context is stopped.
void launch(std::shared_ptr<TaskCoreBase> core, const boost::asio::any_io_executor& ex, Task<void> body);

// The executor of the calling thread's runtime, for spawn(Task). Calls
// platform::fatal outside a runtime.
boost::asio::any_io_executor current_spawn_executor();

template <class T>
Task<void> wait_finished(std::shared_ptr<TaskCore<T>> core) {
  co_await park<Unit>(
      core,
      [](TaskCore<T>& c) -> std::optional<Unit> {
        if (c.state != TaskCoreBase::State::Running) return Unit{};
        return std::nullopt;
      },
      [](TaskCore<T>& c) -> WaitQueue<Unit>& { return c.joiners; });
}

inline Task<void> no_wait() { co_return; }

template <class T>
Task<Result<T, JoinError>> join_core(std::shared_ptr<TaskCore<T>> core, bool cancellable) {
  co_await park<Unit>(
      core,
      [](TaskCore<T>& c) -> std::optional<Unit> {
        if (c.state != TaskCoreBase::State::Running) return Unit{};
        return std::nullopt;
      },
      [](TaskCore<T>& c) -> WaitQueue<Unit>& { return c.joiners; }, 0, cancellable);
  co_return read_outcome(*core);
}

}  // namespace detail

class TaskScope;

template <class T>
class JoinHandle {
 public:
  JoinHandle() = default;
  explicit JoinHandle(std::shared_ptr<detail::TaskCore<T>> core) : core_(std::move(core)) {}
  JoinHandle(JoinHandle&&) noexcept = default;
  JoinHandle& operator=(JoinHandle&&) noexcept = default;
  JoinHandle(const JoinHandle&) = delete;
  JoinHandle& operator=(const JoinHandle&) = delete;

  bool valid() const { return core_ != nullptr; }
  void abort() const {
    if (core_) core_->request_abort();
  }
  bool is_finished() const { return core_ && core_->finished.load(std::memory_order_acquire); }

  // Waits for the task's end. Cancel-safe: cancelling the waiter leaves the
  // task untouched. Re-awaitable after the end.
  Task<Result<T, JoinError>> join() const {
    if (!core_) return empty_join();
    return detail::join_core<T>(core_, true);
  }

  // The outcome if the task has ended (taking a move-only output, like join).
  std::optional<Result<T, JoinError>> try_join() const {
    if (!is_finished()) return std::nullopt;
    return detail::read_outcome(*core_);
  }

  // Waits until the task has ended without reading its outcome (for select).
  Task<void> finished() const {
    if (!core_) return detail::no_wait();
    return detail::wait_finished<T>(core_);
  }

  // For rt internals (join_all): a wait that ignores cancellation.
  Task<Result<T, JoinError>> join_uncancellable() const {
    if (!core_) return empty_join();
    return detail::join_core<T>(core_, false);
  }

 private:
  friend class TaskScope;
  static Task<Result<T, JoinError>> empty_join() {
    co_return Err(JoinError{JoinError::Kind::Cancelled, "no task", nullptr});
  }
  std::shared_ptr<detail::TaskCore<T>> core_;
};

// Owns a task and aborts it when destroyed.
template <class T>
class ScopedTask {
 public:
  ScopedTask() = default;
  explicit ScopedTask(JoinHandle<T> h) : handle_(std::move(h)) {}
  ScopedTask(ScopedTask&&) noexcept = default;
  ScopedTask& operator=(ScopedTask&& o) noexcept {
    if (this != &o) {
      handle_.abort();
      handle_ = std::move(o.handle_);
    }
    return *this;
  }
  ~ScopedTask() { handle_.abort(); }

  void abort() const { handle_.abort(); }
  bool is_finished() const { return handle_.is_finished(); }
  Task<Result<T, JoinError>> join() const { return handle_.join(); }
  // Gives up ownership without aborting.
  JoinHandle<T> release() { return std::move(handle_); }

 private:
  JoinHandle<T> handle_;
};

// The multi-threaded executor under `ex` (a strand's inner executor; `ex`
// itself otherwise). I/O objects and sibling tasks made on it run in parallel
// rather than serialised on the caller's strand.
boost::asio::any_io_executor io_executor(const boost::asio::any_io_executor& ex);

template <class T>
JoinHandle<T> spawn(boost::asio::any_io_executor ex, Task<T> task) {
  auto core = std::make_shared<detail::TaskCore<T>>();
  detail::launch(core, ex, detail::run_task<T>(core, std::move(task), detail::FinishGuard(core)));
  return JoinHandle<T>(std::move(core));
}

// Spawns on the runtime of the calling thread (a worker or blocking thread).
template <class T>
JoinHandle<T> spawn(Task<T> task) {
  return spawn(detail::current_spawn_executor(), std::move(task));
}

}  // namespace zor::rt
