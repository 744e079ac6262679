// Native threads entering the interpreter.
//
// At finalisation CPython ends any non-Python thread that tries to take the
// interpreter lock with pthread_exit, whose forced unwind cannot cross the
// library's noexcept frames and would abort the process. So native threads
// enter through a gate: once the interpreter starts exiting (the module's
// exit hook closes the gate) no new entry is made, and the hook waits for
// the entries in flight to leave before finalisation begins.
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

// Interpreter lock held (at exit). Refuses new entries and waits, with the
// lock released, up to `limit` for the entries in flight to leave.
void close_native_entries(std::chrono::milliseconds limit) noexcept;

}  // namespace zor::py
