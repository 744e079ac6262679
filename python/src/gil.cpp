#include "gil.h"

#include <condition_variable>
#include <mutex>

#include "py_ref.h"

namespace zor::py {

namespace {

struct Gate {
  std::mutex mu;
  std::condition_variable left;
  bool closed = false;  // guarded by mu
  size_t inside = 0;    // guarded by mu
};

// Never destroyed: native threads may still look at it during exit.
Gate& gate() {
  static auto* g = new Gate();
  return *g;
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
  Gate& g = gate();
  std::lock_guard<std::mutex> lk(g.mu);
  --g.inside;
  g.left.notify_all();
}

void close_native_entries(std::chrono::milliseconds limit) noexcept {
  Gate& g = gate();
  GilRelease released;
  std::unique_lock<std::mutex> lk(g.mu);
  g.closed = true;
  g.left.wait_for(lk, limit, [&] { return g.inside == 0; });
}

}  // namespace zor::py
