#include "rt/runtime.h"

#include "rt/mpsc.h"
#include "rt/oneshot.h"
#include "rt/time.h"
#include "rt_test_util.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <stdexcept>
#include <thread>
#include <vector>

namespace zor::rt {
namespace runtime_test {

using testing::DropFlag;
using testing::make_flag;
using testing::RtTest;
using testing::wait_until;

struct Odd : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// block_on runs its task on the caller's thread, in a runtime context and
// inside block_on: before and after a suspension completed by another
// thread. What the task spawns runs on the workers.
TEST_F(RtTest, BlockOnRunsTheTaskOnTheCallersThread) {
  EXPECT_FALSE(in_runtime_context());
  const std::thread::id caller = std::this_thread::get_id();
  int v = run([](std::thread::id caller) -> Task<int> {
    EXPECT_TRUE(in_runtime_context());
    EXPECT_TRUE(driving_runtime());
    EXPECT_TRUE(Handle::current().has_value());
    EXPECT_EQ(std::this_thread::get_id(), caller);
    auto spawned = spawn([]() -> Task<std::thread::id> { co_return std::this_thread::get_id(); }());
    auto where = co_await spawned.join();
    EXPECT_TRUE(where);
    if (where) {
      EXPECT_NE(*where, caller);
    }
    co_await sleep(std::chrono::milliseconds(1));
    EXPECT_EQ(std::this_thread::get_id(), caller);
    co_return 42;
  }(caller));
  EXPECT_EQ(v, 42);
  EXPECT_FALSE(in_runtime_context());
  EXPECT_FALSE(driving_runtime());
  run([]() -> Task<void> { co_return; }());
}

// A thread of execution started on the caller's strand outlives block_on:
// the runtime takes it over when the caller leaves and it still completes.
TEST_F(RtTest, BlockOnHandsWorkLeftOnItsStrandToTheRuntime) {
  auto [tx, rx] = mpsc::unbounded<int>();
  auto got = std::make_shared<std::atomic<int>>(0);
  run([](mpsc::Receiver<int> rx, std::shared_ptr<std::atomic<int>> got) -> Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    boost::asio::co_spawn(
        ex,
        [](mpsc::Receiver<int> rx, std::shared_ptr<std::atomic<int>> got) -> Task<void> {
          auto v = co_await rx.recv();
          got->store(v ? *v : -1);
        }(std::move(rx), std::move(got)),
        boost::asio::detached);
    co_return;
  }(std::move(rx), got));
  EXPECT_TRUE(tx.send(5));
  EXPECT_TRUE(wait_until([&] { return got->load() != 0; }));
  EXPECT_EQ(got->load(), 5);
}

// Many callers, each woken by completions made on other threads while it
// goes to sleep or runs: every wake-up arrives (a lost one hangs a caller)
// and every value is received once.
TEST(RtBlockOn, CallersAreWokenForEveryCompletionFromOtherThreads) {
  auto rt = Runtime::create(RuntimeOptions{.worker_threads = 3});
  constexpr int kCallers = 4, kRounds = 300, kProducers = 4;
  std::vector<std::thread> callers;
  std::atomic<long> total{0};
  for (int c = 0; c < kCallers; ++c) {
    callers.emplace_back([&rt, &total] {
      for (int round = 0; round < kRounds; ++round) {
        total += rt->block_on([]() -> Task<long> {
          auto [tx, rx] = mpsc::unbounded<int>();
          for (int p = 1; p <= kProducers; ++p) {
            spawn([](mpsc::UnboundedSender<int> tx, int p) -> Task<void> {
              tx.send(p);
              co_return;
            }(tx, p));
          }
          { auto gone = std::move(tx); }
          long sum = 0;
          while (auto v = co_await rx.recv()) sum += *v;
          auto [otx, orx] = oneshot::channel<long>();
          std::thread([otx = std::move(otx), sum]() mutable { otx.send(sum); }).detach();
          auto r = co_await orx.recv();
          co_return r ? *r : -1000;
        }());
      }
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(total.load(), static_cast<long>(kCallers) * kRounds * (kProducers * (kProducers + 1) / 2));
}

Task<std::shared_ptr<int>> make_shared_value() { co_return std::make_shared<int>(7); }

// The caller gets the only reference: the runtime keeps no copy of the
// output behind, which would hold what it owns past the caller's reset.
TEST_F(RtTest, BlockOnHandsOverTheOnlyReferenceToItsOutput) {
  for (int i = 0; i < 200; ++i) {
    auto v = run(make_shared_value());
    ASSERT_EQ(v.use_count(), 1);
  }
}

TEST_F(RtTest, BlockOnRethrowsTheTasksOwnException) {
  EXPECT_THROW(run([]() -> Task<int> {
                 throw Odd("odd");
                 co_return 1;
               }()),
               Odd);
}

TEST_F(RtTest, WorkerCountFollowsOptions) {
  EXPECT_EQ(rt->worker_count(), 4u);
  auto def = Runtime::create();
  EXPECT_GE(def->worker_count(), 1u);
}

TEST_F(RtTest, HandleCurrentSpawnsOnSameRuntime) {
  int v = run([]() -> Task<int> {
    auto h = Handle::current();
    auto j = h->spawn([]() -> Task<int> { co_return 7; }());
    auto free_spawned = spawn([]() -> Task<int> { co_return 8; }());
    auto a = co_await j.join();
    auto b = co_await free_spawned.join();
    co_return *a + *b;
  }());
  EXPECT_EQ(v, 15);
}

TEST_F(RtTest, SpawnBlockingRunsOnBlockingPool) {
  auto h = rt->spawn_blocking([] {
    EXPECT_TRUE(in_runtime_context());
    EXPECT_TRUE(Handle::current().has_value());
    return std::string("done");
  });
  auto r = run(h.join());
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "done");

  auto bad = rt->spawn_blocking([]() -> int { throw std::runtime_error("blocking boom"); });
  auto e = run(bad.join());
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().kind, JoinError::Kind::Panicked);
  EXPECT_EQ(e.error().text, "blocking boom");
}

TEST_F(RtTest, SpawnBlockingRunsManyJobsConcurrently) {
  // Each job waits for all the others to have started: only possible when
  // the pool grows to run them at the same time.
  constexpr int kJobs = 8;
  auto started = std::make_shared<std::atomic<int>>(0);
  std::vector<JoinHandle<bool>> hs;
  for (int i = 0; i < kJobs; ++i) {
    hs.push_back(rt->spawn_blocking([started] {
      started->fetch_add(1);
      return wait_until([&] { return started->load() == kJobs; });
    }));
  }
  for (auto& h : hs) {
    auto r = run(h.join());
    ASSERT_TRUE(r);
    EXPECT_TRUE(*r);
  }
}

TEST(RtBlocking, PoolIsCappedAndAQueuedJobCanBeAborted) {
  auto rt = Runtime::create(RuntimeOptions{.worker_threads = 1, .max_blocking_threads = 1});
  auto release = make_flag(), started = make_flag(), second_ran = make_flag();
  auto first = rt->spawn_blocking([=] {
    started->store(true);
    return wait_until([&] { return release->load(); });
  });
  ASSERT_TRUE(wait_until([&] { return started->load(); }));
  // The only blocking thread is busy: this job waits in the queue.
  auto second = rt->spawn_blocking([=] { second_ran->store(true); });
  second.abort();
  release->store(true);
  auto r1 = rt->block_on(first.join());
  ASSERT_TRUE(r1);
  EXPECT_TRUE(*r1);
  auto r2 = rt->block_on(second.join());
  ASSERT_FALSE(r2);
  EXPECT_TRUE(r2.error().is_cancelled());
  EXPECT_FALSE(second_ran->load());
}

TEST_F(RtTest, BlockOnIsAllowedFromBlockingThreads) {
  auto other = Runtime::create(RuntimeOptions{.worker_threads = 1});
  auto h = rt->spawn_blocking([other] { return other->block_on([]() -> Task<int> { co_return 3; }()); });
  auto r = run(h.join());
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 3);
}

TEST(RtDeathTest, BlockOnFromWorkerIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        auto a = Runtime::create(RuntimeOptions{.worker_threads = 1});
        auto b = Runtime::create(RuntimeOptions{.worker_threads = 1});
        a->block_on([](std::shared_ptr<Runtime> b) -> Task<void> {
          b->block_on([]() -> Task<void> { co_return; }());
          co_return;
        }(b));
      },
      "FATAL: rt: block_on called from inside a runtime");
}

TEST(RtShutdown, DroppingRuntimeFromItsOwnTaskDoesNotDeadlock) {
  auto rt = Runtime::create(RuntimeOptions{.worker_threads = 2});
  auto [tx, rx] = mpsc::bounded<int>(1);
  auto done = std::make_shared<std::atomic<bool>>(false);
  // The task holds the last reference to its own runtime and drops it. It
  // may do so before the spawn call returns: spawning through a Handle keeps
  // the runtime alive until then (a member call on the Runtime would not).
  auto handle = rt->handle();
  handle.spawn([](std::shared_ptr<Runtime> self, std::shared_ptr<std::atomic<bool>> done) -> Task<void> {
    self.reset();
    done->store(true);
    co_return;
  }(std::move(rt), done));
  EXPECT_TRUE(wait_until([&] { return done->load(); }));
}

TEST(RtShutdown, QueuedTasksReportCancelledWhenRuntimeGoes) {
  auto observer = Runtime::create(RuntimeOptions{.worker_threads = 1});
  auto rt = Runtime::create(RuntimeOptions{.worker_threads = 1});
  auto unwound = make_flag();
  auto h = rt->spawn([](DropFlag) -> Task<void> { co_await sleep(Duration::max()); }(DropFlag{unwound}));
  rt->shutdown_background();
  rt.reset();
  auto r = observer->block_on(timeout(std::chrono::seconds(30), h.join()));
  ASSERT_TRUE(r) << "join hung";
  ASSERT_FALSE(*r);
  EXPECT_TRUE(r->error().is_cancelled());
  EXPECT_TRUE(unwound->load());

  // Spawning on a stopped runtime's handle gives an already cancelled task.
  auto rt2 = Runtime::create(RuntimeOptions{.worker_threads = 1});
  auto handle = rt2->handle();
  rt2->shutdown_background();
  auto late = handle.spawn([]() -> Task<int> { co_return 1; }());
  auto lr = observer->block_on(late.join());
  ASSERT_FALSE(lr);
  EXPECT_TRUE(lr.error().is_cancelled());
}

TEST(RtShutdown, BlockOnIsReleasedByShutdown) {
  auto rt = Runtime::create(RuntimeOptions{.worker_threads = 1});
  auto entered = make_flag();
  std::atomic<bool> threw{false};
  std::thread t([&] {
    try {
      rt->block_on([](std::shared_ptr<std::atomic<bool>> entered) -> Task<void> {
        entered->store(true);
        co_await sleep(Duration::max());
      }(entered));
    } catch (const boost::system::system_error& e) {
      threw = e.code() == boost::asio::error::operation_aborted;
    }
  });
  ASSERT_TRUE(wait_until([&] { return entered->load(); }));
  rt->shutdown_background();
  t.join();
  EXPECT_TRUE(threw.load());
}

TEST(RtShutdown, DestructorWaitsForRunningBlockingJobs) {
  auto finished = make_flag();
  auto release = make_flag();
  auto started = make_flag();
  {
    auto rt = Runtime::create(RuntimeOptions{.worker_threads = 1});
    rt->spawn_blocking([=] {
      started->store(true);
      wait_until([&] { return release->load(); });
      finished->store(true);
    });
    ASSERT_TRUE(wait_until([&] { return started->load(); }));
    release->store(true);
  }
  EXPECT_TRUE(finished->load());
}

}  // namespace runtime_test
}  // namespace zor::rt
