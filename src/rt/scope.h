// A group of tasks that stop together.
//
// A TaskScope owns a CancellationToken and the handles of the tasks spawned
// through it. Tasks watch the token (pass scope.token() to them) and end on
// their own when it is cancelled; shutdown(bound) cancels it, waits up to
// `bound` for every task to end, then aborts the ones still running (they end
// at their next suspension point) and reports how many that was. A scope that
// is shut down or dropped spawns nothing more: spawn() then returns a handle
// that reports Cancelled without running the task.
//
// Destroying a scope never blocks: it cancels the token and aborts every task
// still running. Handles of finished tasks are pruned while spawning, so a
// long-lived scope that spawns many short tasks holds about as many handles
// as it has tasks running.
//
// Thread-safe: spawn, token and shutdown may be called from any thread.
#pragma once

#include "rt/join.h"
#include "rt/sync.h"
#include "rt/task.h"

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

namespace zor::rt {

// What a shutdown found: tasks that ended within the bound, and tasks that
// were still running when it passed and were aborted.
struct ScopeShutdown {
  size_t finished = 0;
  size_t aborted = 0;
};

namespace detail {

struct ScopeState {
  explicit ScopeState(CancellationToken t) : token(std::move(t)) {}

  // Takes every handle and refuses later spawns. Returns the handles.
  std::vector<std::shared_ptr<TaskCoreBase>> close();

  CancellationToken token;
  std::mutex mu;
  bool closed = false;                                 // guarded by mu
  std::vector<std::shared_ptr<TaskCoreBase>> handles;  // guarded by mu
  size_t prune_at = 0;                                 // guarded by mu
};

bool has_ended(const std::shared_ptr<TaskCoreBase>& c);

// Adds `core` to the scope unless it is closed; prunes finished handles when
// their number has doubled since the last pruning (amortised O(1) per spawn).
// Called with `mu` held.
void track_locked(ScopeState& st, std::shared_ptr<TaskCoreBase> core);

Task<ScopeShutdown> shutdown_scope(std::shared_ptr<ScopeState> st, std::chrono::nanoseconds bound,
                                   std::chrono::nanoseconds abort_bound);

}  // namespace detail

class TaskScope {
 public:
  // Tasks are spawned on `ex` (each on its own strand).
  explicit TaskScope(boost::asio::any_io_executor ex);
  // The scope's token is a child of `parent`: cancelling the parent stops
  // this scope's tasks too.
  TaskScope(boost::asio::any_io_executor ex, const CancellationToken& parent);
  ~TaskScope();
  TaskScope(TaskScope&&) noexcept = default;
  TaskScope& operator=(TaskScope&&) noexcept;
  TaskScope(const TaskScope&) = delete;
  TaskScope& operator=(const TaskScope&) = delete;

  // The token every task of the scope should stop on.
  const CancellationToken& token() const { return st_->token; }
  boost::asio::any_io_executor executor() const { return ex_; }

  template <class T>
  JoinHandle<T> spawn(Task<T> task) const {
    return spawn(ex_, std::move(task));
  }

  template <class T>
  JoinHandle<T> spawn(const boost::asio::any_io_executor& ex, Task<T> task) const {
    // The task is tracked under the lock, so a concurrent shutdown cannot
    // miss it, and launched after the lock is let go: launching may run it
    // on this thread up to its first suspension, and it may spawn into this
    // scope itself. A shutdown that comes between the two aborts a task not
    // yet launched; it then ends at its first suspension.
    auto core = std::make_shared<detail::TaskCore<T>>();
    {
      std::lock_guard<std::mutex> lk(st_->mu);
      if (st_->closed) return refused<T>();
      detail::track_locked(*st_, core);
    }
    detail::launch(core, ex, detail::run_task<T>(core, std::move(task), detail::FinishGuard(core)));
    return JoinHandle<T>(std::move(core));
  }

  // Cancels the token, waits up to `bound` for every task to end, then aborts
  // the rest. Later spawns are refused. The returned task holds the scope's
  // state, not the scope: the scope may be dropped while it runs.
  Task<ScopeShutdown> shutdown(std::chrono::nanoseconds bound) const {
    return detail::shutdown_scope(st_, bound, std::chrono::nanoseconds(0));
  }
  // The same, then waits up to `abort_bound` for the aborted tasks to end:
  // for an owner that must know they can do nothing more.
  Task<ScopeShutdown> shutdown(std::chrono::nanoseconds bound, std::chrono::nanoseconds abort_bound) const {
    return detail::shutdown_scope(st_, bound, abort_bound);
  }

  // Cancels the token and aborts every task still running, without
  // waiting (what dropping the scope does); later spawns are refused. For
  // an owner that must stop its tasks where it cannot wait.
  void abort_all() const;

  bool is_closed() const;
  // Handles currently held (tasks running, plus finished ones not yet pruned).
  size_t tracked() const;
  // Tasks of the scope that have not ended yet.
  size_t running() const;

 private:
  template <class T>
  static JoinHandle<T> refused() {
    auto core = std::make_shared<detail::TaskCore<T>>();
    core->finish_cancelled("task scope closed");
    return JoinHandle<T>(std::move(core));
  }

  boost::asio::any_io_executor ex_;
  std::shared_ptr<detail::ScopeState> st_;
};

}  // namespace zor::rt
