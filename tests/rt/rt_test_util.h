// Shared helpers for the rt tests: a runtime per test and condition waits
// with generous deadlines (they only bound a hang; nothing here is a timing
// assumption).
#pragma once

#include "support/wait.h"
#include "rt/join_all.h"
#include "rt/runtime.h"
#include "rt/time.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

namespace zor::rt::testing {

inline constexpr auto kDeadline = std::chrono::seconds(30);

// Waits on the calling (non-runtime) thread until `pred` holds.
using ::zor::testing::wait_until;

// Waits inside a coroutine until `pred` holds, re-checking every millisecond.
// `pred` should capture by reference only (it is a temporary of the co_await
// expression; see rt/task.h).
template <class Pred>
Task<bool> eventually(Pred pred, std::chrono::steady_clock::duration limit = kDeadline) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) co_return false;
    co_await sleep(std::chrono::milliseconds(1));
  }
  co_return true;
}

class RtTest : public ::testing::Test {
 protected:
  std::shared_ptr<Runtime> rt = Runtime::create(RuntimeOptions{.worker_threads = 4});

  // A timed operation runs as its task.
  template <class T>
  auto run(Timeout<T> t) {
    return run(std::move(t).task());
  }
  template <class T>
  T run(Task<T> t) {
    return rt->block_on(std::move(t));
  }
};

// Sets a flag when destroyed: shows that a coroutine frame was unwound.
// Has a constructor on purpose: an aggregate temporary inside a co_await
// expression would be destroyed twice by g++ 12 (see rt/task.h).
struct DropFlag {
  explicit DropFlag(std::shared_ptr<std::atomic<bool>> f) : flag(std::move(f)) {}
  DropFlag(DropFlag&&) noexcept = default;
  std::shared_ptr<std::atomic<bool>> flag;
  ~DropFlag() {
    if (flag) flag->store(true);
  }
};

inline std::shared_ptr<std::atomic<bool>> make_flag() { return std::make_shared<std::atomic<bool>>(false); }

}  // namespace zor::rt::testing

namespace zor::rt::testing {

// On a single-worker runtime the scheduler is FIFO: yielding a few times lets
// every task spawned before run until it parks (each needs at most one extra
// turn for a cooperative yield). Used to order waiters deterministically.
inline Task<void> settle() {
  for (int i = 0; i < 8; ++i) co_await yield_now();
}

// One worker, and each body run on it (block_on would run it on the test's
// own thread): the body and what it spawns take turns on one thread, so
// their order is the runtime's queue order.
class SingleWorkerTest : public RtTest {
 protected:
  SingleWorkerTest() { rt = Runtime::create(RuntimeOptions{.worker_threads = 1}); }

  // A timed operation runs as its task.
  template <class T>
  auto run(Timeout<T> t) {
    return run(std::move(t).task());
  }
  template <class T>
  T run(Task<T> t) {
    auto joined = rt->block_on(rt->spawn(std::move(t)).join());
    if (!joined) detail::rethrow_join_error(joined.error());
    if constexpr (!std::is_void_v<T>) return std::move(*joined);
  }
};

}  // namespace zor::rt::testing
