// Threads entering the interpreter, and the gate that keeps them out once
// it is exiting.
//
// At finalisation CPython ends any thread other than the exiting one that
// tries to take the interpreter lock with pthread_exit, whose forced unwind
// cannot cross the library's noexcept frames and would abort the process.
// Two kinds of threads take the lock from inside the library: native
// threads running a Python callback (GilScope), and Python threads coming
// back from a blocking call that released the lock (GilRelease, py_ref.h).
// Both go through one gate: once the interpreter starts exiting (the
// module's exit hook closes the gate) a native thread's entry is refused,
// and a Python thread coming back from a blocking call is parked for good
// (it would be ended anyway: only daemon threads are still running then).
// The hook waits for the entries in flight to finish taking the lock before
// finalisation begins. The thread that closed the gate, the one running the
// exit, passes as before.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <chrono>
#include <optional>

namespace zor::py {

class GilScope {
 public:
  // Takes the interpreter lock; nullopt when the interpreter is exiting.
  static std::optional<GilScope> enter() noexcept;

  GilScope(GilScope&& o) noexcept : state_(o.state_), active_(o.active_) { o.active_ = false; }
  GilScope(const GilScope&) = delete;
  GilScope& operator=(const GilScope&) = delete;
  GilScope& operator=(GilScope&&) = delete;
  ~GilScope();

 private:
  explicit GilScope(PyGILState_STATE s) noexcept : state_(s), active_(true) {}
  PyGILState_STATE state_;
  bool active_;
};

// Interpreter lock held (at exit). Closes the gate, then waits, with the
// lock released, up to `limit` for the entries in flight to leave and for
// the threads that were taking the lock back to have it.
void close_native_entries(std::chrono::milliseconds limit) noexcept;

}  // namespace zor::py
