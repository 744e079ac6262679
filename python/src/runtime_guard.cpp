#include "runtime_guard.h"

#include <thread>

#include "platform/fatal.h"

namespace zor::py {

PyResult<void> check_may_block() {
  if (rt::in_runtime_context() || rt::driving_runtime())
    return Err(PyErr::panic(
        "Cannot start a runtime from within a runtime. This happens because a function attempted to block the "
        "current thread while the thread is being used to drive asynchronous tasks."));
  return {};
}

PyResult<std::shared_ptr<RuntimeGuard>> RuntimeGuard::create() {
  try {
    rt::RuntimeOptions options;
    options.worker_threads = 0;
    options.max_blocking_threads = 512;
    options.name = "zor-py";
    return std::make_shared<RuntimeGuard>(rt::Runtime::create(std::move(options)));
  } catch (const std::exception& e) {
    return Err(PyErr::runtime(e.what()));
  }
}

rt::Runtime& RuntimeGuard::runtime() const noexcept {
  if (!runtime_) platform::fatal("python", "runtime taken only by Drop");
  return *runtime_;
}

void release_runtime_in_background(std::shared_ptr<rt::Runtime> runtime) noexcept {
  if (!runtime) return;
  runtime->shutdown_background();
  try {
    std::thread([rt = std::move(runtime)]() mutable { rt.reset(); }).detach();
  } catch (...) {
    // No thread to spare: the lambda, and with it the reference, was
    // destroyed inline. The runtime was already stopped above, so this
    // waits at most for blocking jobs still running.
  }
}

RuntimeGuard::~RuntimeGuard() {
  std::shared_ptr<rt::Runtime> rt = std::move(runtime_);
  if (!rt) return;
  if (rt::in_runtime_context() || rt::driving_runtime()) {
    release_runtime_in_background(std::move(rt));
    return;
  }
  if (Py_IsInitialized() && PyGILState_Check()) {
    release_runtime_in_background(std::move(rt));
    return;
  }
  rt.reset();  // stops the workers and waits for every thread
}

}  // namespace zor::py
