// A runtime and a heap Vopex manager for the store tests, and a way to run
// a task to its end from the test thread.
#pragma once

#include <memory>
#include <optional>

#include "rt/runtime.h"
#include "vopex/manager.h"

namespace zor::lanvik::test {

struct StoreFixture {
  std::shared_ptr<rt::Runtime> runtime = rt::Runtime::create({.worker_threads = 2});
  vopex::Vopex vopex;

  rt::Handle handle() const { return runtime->handle(); }
  // A timed operation runs as its task.
  template <class T>
  auto run(rt::Timeout<T> t) {
    return run(std::move(t).task());
  }
  template <class T>
  T run(rt::Task<T> t) {
    return runtime->block_on(std::move(t));
  }
};

}  // namespace zor::lanvik::test
