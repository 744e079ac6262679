#include "gil.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include "py_ref.h"

namespace zor::py {

namespace {

// `inside` counts native threads between entry and exit of a GilScope, and
// Python threads between passing the gate and holding the lock again after
// a GilRelease.
struct Gate {
  std::mutex mu;
  std::condition_variable left;
  std::condition_variable never;  // parked threads wait on it; never notified
  bool closed = false;            // guarded by mu
  std::thread::id closer;         // guarded by mu: the exiting thread
  size_t inside = 0;              // guarded by mu
};

// Never destroyed: native threads may still look at it during exit.
Gate& gate() {
  static auto* g = new Gate();
  return *g;
}

void leave(Gate& g) noexcept {
  std::lock_guard<std::mutex> lk(g.mu);
  --g.inside;
  g.left.notify_all();
}

}  // namespace

std::optional<GilScope> GilScope::enter() noexcept {
  Gate& g = gate();
  {
    std::lock_guard<std::mutex> lk(g.mu);
    if (g.closed || !Py_IsInitialized() || _Py_IsFinalizing()) return std::nullopt;
    ++g.inside;
  }
  return GilScope(PyGILState_Ensure());
}

GilScope::~GilScope() {
  if (!active_) return;
  PyGILState_Release(state_);
  leave(gate());
}

void reacquire_interpreter(PyThreadState* state) noexcept {
  Gate& g = gate();
  {
    std::unique_lock<std::mutex> lk(g.mu);
    if (g.closed && std::this_thread::get_id() != g.closer) {
      // The interpreter is exiting and this thread would be ended on its
      // way back in. It stays here, holding nothing, until the process
      // ends; waiting releases the gate's lock.
      g.never.wait(lk, [] { return false; });
    }
    ++g.inside;
  }
  PyEval_RestoreThread(state);
  leave(g);
}

void close_native_entries(std::chrono::milliseconds limit) noexcept {
  Gate& g = gate();
  // Not a GilRelease: this thread closes the gate it would pass through.
  PyThreadState* state = PyEval_SaveThread();
  {
    std::unique_lock<std::mutex> lk(g.mu);
    g.closed = true;
    g.closer = std::this_thread::get_id();
    g.left.wait_for(lk, limit, [&] { return g.inside == 0; });
  }
  PyEval_RestoreThread(state);
}

}  // namespace zor::py
