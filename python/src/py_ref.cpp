#include "py_ref.h"

#include <mutex>
#include <vector>

namespace zor::py {

namespace {

struct Pending {
  std::mutex mu;
  std::vector<PyObject*> objects;  // guarded by mu
};

// Never destroyed: threads may queue releases during process exit.
Pending& pending() {
  static auto* p = new Pending();
  return *p;
}

}  // namespace

void release_reference(PyObject* o) noexcept {
  if (o == nullptr) return;
  if (!Py_IsInitialized()) return;
  if (PyGILState_Check()) {
    Py_DECREF(o);
    return;
  }
  Pending& p = pending();
  std::lock_guard<std::mutex> lk(p.mu);
  try {
    p.objects.push_back(o);
  } catch (...) {
    // No memory for the queue: the object leaks rather than being freed
    // without the lock.
  }
}

void apply_deferred_releases() noexcept {
  std::vector<PyObject*> batch;
  {
    Pending& p = pending();
    std::lock_guard<std::mutex> lk(p.mu);
    if (p.objects.empty()) return;
    batch.swap(p.objects);
  }
  // A decrement can run arbitrary Python code (finalisers), which may queue
  // further releases; those are picked up by the next call.
  for (PyObject* o : batch) Py_DECREF(o);
}

}  // namespace zor::py
