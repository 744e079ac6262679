// The runtime: an io_context driven by our own worker threads (one per
// processor by default) plus an elastic pool of blocking threads.
//
// Threads and contexts:
// - in_runtime_context() is true on a worker or blocking thread of any
//   Runtime; driving_runtime() is true inside block_on. Entry layers check
//   in_runtime_context() before blocking and refuse politely; block_on itself
//   treats a call from a worker thread (or a nested block_on) as a programming
//   error and ends the process.
// - Tasks spawned here run each on their own strand of the io_context.
// - Dropping the Runtime stops it and joins its threads (waiting for running
//   blocking jobs), except when dropped on one of its own threads: then the
//   threads are detached. shutdown_background() stops without waiting. Tasks
//   still queued when the io_context goes are destroyed and their JoinHandles
//   report Cancelled; block_on callers are released with Cancelled.
#pragma once

#include <cxxabi.h>

#include "rt/join.h"
#include "rt/task.h"

#include <boost/asio/any_io_executor.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

namespace zor::rt {

template <class T>
class Timeout;  // rt/time.h

struct RuntimeOptions {
  size_t worker_threads = 0;  // 0 = processor count
  size_t max_blocking_threads = 512;
  std::string name = "zor";
};

namespace detail {

class RuntimeImpl;

// Queues a job on the blocking pool. Returns false (and destroys the job
// unrun) when the runtime is gone or shut down.
bool submit_blocking(const std::shared_ptr<RuntimeImpl>& rt, std::move_only_function<void()> job);
// Ends the process when block_on is not allowed on this thread.
void check_block_on_allowed();
// Registers a block_on task so a shutdown releases its waiter.
void track_blocker(const std::shared_ptr<RuntimeImpl>& rt, const std::shared_ptr<TaskCoreBase>& core);
// Runs `body` (the task of `core`) on the calling thread until the task
// ends or the runtime's shutdown releases the caller: the caller's thread
// is the task's strand, woken only when a step is scheduled while it sleeps
// (detail/caller_executor.h). Tasks the body spawns run on the workers.
void drive_on_caller(const std::shared_ptr<RuntimeImpl>& rt, const std::shared_ptr<TaskCoreBase>& core,
                     Task<void> body);

class DrivingScope {
 public:
  DrivingScope();
  ~DrivingScope();
  DrivingScope(const DrivingScope&) = delete;
  DrivingScope& operator=(const DrivingScope&) = delete;
};

template <class F>
using BlockingResult = std::invoke_result_t<F&>;

template <class F>
JoinHandle<BlockingResult<F>> spawn_blocking_on(const std::shared_ptr<RuntimeImpl>& rt, F f) {
  using R = BlockingResult<F>;
  // Destroyed unrun (pool shut down): the task reports Cancelled.
  struct Job {
    std::shared_ptr<TaskCore<R>> core;
    std::optional<F> fn;
    Job(std::shared_ptr<TaskCore<R>> c, F f) : core(std::move(c)), fn(std::move(f)) {}
    Job(Job&&) noexcept = default;
    ~Job() {
      if (core) core->finish_cancelled("runtime shut down");
    }
    void operator()() {
      auto c = std::move(core);
      if (c->abort_requested.load(std::memory_order_acquire)) {
        fn.reset();
        c->finish_cancelled("task was cancelled");
        return;
      }
      try {
        // The closure is destroyed before joiners hear of the end.
        if constexpr (std::is_void_v<R>) {
          (*fn)();
          fn.reset();
          c->finish_ok();
        } else {
          R r = (*fn)();
          fn.reset();
          c->finish_ok(std::move(r));
        }
      } catch (abi::__forced_unwind&) {
        // A thread being ended (pthread_exit, e.g. by an interpreter that is
        // shutting down) must keep unwinding; swallowing it aborts the process.
        fn.reset();
        c->finish_cancelled("thread exited");
        throw;
      } catch (...) {
        fn.reset();
        c->finish_panic(std::current_exception());
      }
    }
  };
  auto core = std::make_shared<TaskCore<R>>();
  if (rt) {
    submit_blocking(rt, Job(core, std::move(f)));
  } else {
    core->finish_cancelled("runtime shut down");
  }
  return JoinHandle<R>(std::move(core));
}

template <class T>
JoinHandle<T> cancelled_handle() {
  auto core = std::make_shared<TaskCore<T>>();
  core->finish_cancelled("runtime shut down");
  return JoinHandle<T>(std::move(core));
}

template <class T>
T take_block_on_result(TaskCore<T>& core) {
  auto r = take_outcome(core);
  if (!r) {
    if (r.error().panic) std::rethrow_exception(r.error().panic);
    throw boost::system::system_error(boost::asio::error::operation_aborted, r.error().text);
  }
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

}  // namespace detail

// A cheap, copyable reference to a runtime: its executor and a weak
// reference. Spawning through a Handle whose runtime is gone yields a task
// that reports Cancelled.
class Handle {
 public:
  // The runtime of the calling worker or blocking thread.
  static std::optional<Handle> current();

  boost::asio::any_io_executor executor() const { return ex_; }

  template <class T>
  JoinHandle<T> spawn(Task<T> task) const {
    // Holding the runtime keeps its io_context alive while launching.
    auto rt = rt_.lock();
    if (!rt) return detail::cancelled_handle<T>();
    return rt::spawn(ex_, std::move(task));
  }

  template <class F>
  JoinHandle<detail::BlockingResult<F>> spawn_blocking(F f) const {
    return detail::spawn_blocking_on(rt_.lock(), std::move(f));
  }

  // Runs the task to its end on the calling thread, which sleeps only while
  // the task waits (a completion from another thread wakes it once); rethrows
  // what the task threw. See check_block_on_allowed for where it may be
  // called.
  // A timed operation (rt::timeout, rt/time.h) runs as its task.
  template <class T>
  auto block_on(Timeout<T> op) const {
    return block_on(std::move(op).task());
  }
  template <class T>
  T block_on(Task<T> task) const {
    detail::check_block_on_allowed();
    auto core = std::make_shared<detail::TaskCore<T>>();
    if (auto rt = rt_.lock()) {
      detail::track_blocker(rt, core);
      detail::drive_on_caller(rt, core, detail::run_task<T>(core, std::move(task), detail::FinishGuard(core)));
    } else {
      core->finish_cancelled("runtime shut down");
    }
    return detail::take_block_on_result(*core);
  }

 private:
  friend class Runtime;
  Handle(boost::asio::any_io_executor ex, std::weak_ptr<detail::RuntimeImpl> rt)
      : ex_(std::move(ex)), rt_(std::move(rt)) {}

  boost::asio::any_io_executor ex_;
  std::weak_ptr<detail::RuntimeImpl> rt_;
};

class Runtime {
 public:
  static std::shared_ptr<Runtime> create(RuntimeOptions options = {});
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  Handle handle() const;
  boost::asio::any_io_executor executor() const;
  size_t worker_count() const;

  template <class T>
  T block_on(Task<T> task) {
    return handle().block_on(std::move(task));
  }
  template <class T>
  auto block_on(Timeout<T> op) {
    return handle().block_on(std::move(op).task());
  }
  template <class T>
  JoinHandle<T> spawn(Task<T> task) {
    return rt::spawn(executor(), std::move(task));
  }
  template <class F>
  JoinHandle<detail::BlockingResult<F>> spawn_blocking(F f) {
    return detail::spawn_blocking_on(impl_, std::move(f));
  }

  // Stops the runtime without waiting for its threads or tasks.
  void shutdown_background();

 private:
  explicit Runtime(std::shared_ptr<detail::RuntimeImpl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<detail::RuntimeImpl> impl_;
};

// The calling thread is a worker or blocking thread of some Runtime.
bool in_runtime_context();
// The calling thread is inside block_on.
bool driving_runtime();

// Keeps the calling thread's runtime (its io_context) alive for as long as
// the returned reference lives: for an object whose destructor closes I/O
// objects bound to the runtime. Empty outside a runtime.
std::shared_ptr<void> runtime_keepalive();

}  // namespace zor::rt
