// RuntimeGuard: the task runtime of a Python object with blocking methods,
// shared by the object and the objects it hands out.
//
// A blocking method converts its arguments with the interpreter lock held,
// then runs its operation to completion on the calling thread through the
// guard's runtime, either keeping the lock for the whole wait or releasing
// it meanwhile (each method says which). A thread that is already inside a
// runtime cannot block on one: the call fails with the panic exception
// instead of deadlocking.
//
// Release (the last reference goes): on a thread inside a runtime, or one
// that holds the interpreter lock, the runtime is stopped in the background
// and nothing waits for its threads; anywhere else the release waits until
// every thread of the runtime has finished.
#pragma once

#include "errors.h"

#include <memory>
#include <type_traits>

#include "rt/runtime.h"

namespace zor::py {

// Fails with the panic exception when the calling thread is a runtime thread
// or is already blocking on a runtime.
PyResult<void> check_may_block();

enum class Gil { Hold, Release };

class RuntimeGuard {
 public:
  // A new multi-threaded runtime (one worker per processor, at most 512
  // blocking threads) in a new guard; RuntimeError with the builder's text
  // when it cannot be built.
  static PyResult<std::shared_ptr<RuntimeGuard>> create();

  explicit RuntimeGuard(std::shared_ptr<rt::Runtime> runtime) noexcept : runtime_(std::move(runtime)) {}
  RuntimeGuard(const RuntimeGuard&) = delete;
  RuntimeGuard& operator=(const RuntimeGuard&) = delete;
  ~RuntimeGuard();

  // The held runtime. It is absent only inside the destructor, which no
  // live reference can overlap; finding it absent ends the process.
  rt::Runtime& runtime() const noexcept;

  template <class T>
  PyResult<T> block_on(rt::Task<T> task, Gil gil) const {
    if (auto ok = check_may_block(); !ok) return Err(std::move(ok.error()));
    rt::Runtime& rt = runtime();
    if constexpr (std::is_void_v<T>) {
      if (gil == Gil::Release) {
        GilRelease released;
        rt.block_on(std::move(task));
      } else {
        rt.block_on(std::move(task));
      }
      return {};
    } else {
      if (gil == Gil::Release) {
        GilRelease released;
        return rt.block_on(std::move(task));
      }
      return rt.block_on(std::move(task));
    }
  }

 private:
  std::shared_ptr<rt::Runtime> runtime_;
};

// Stops `runtime` without waiting for its threads, and lets a short-lived
// thread of its own drop the last reference (whose release may still wait
// for blocking jobs that are running).
void release_runtime_in_background(std::shared_ptr<rt::Runtime> runtime) noexcept;

}  // namespace zor::py
