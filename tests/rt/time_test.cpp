#include "rt/time.h"

#include "rt/mpsc.h"
#include "rt/runtime.h"
#include "rt_test_util.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

namespace zor::rt {
namespace time_test {

using testing::DropFlag;
using testing::make_flag;
using testing::RtTest;
using Flag = std::shared_ptr<std::atomic<bool>>;
using namespace std::chrono_literals;

TEST_F(RtTest, SleepWaitsAtLeastItsDuration) {
  auto start = std::chrono::steady_clock::now();
  run(sleep(Duration::from_millis(20)));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);
  start = std::chrono::steady_clock::now();
  run(sleep_until(start + 10ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 10ms);
  // Zero, negative and past deadlines return.
  run(sleep(0ns));
  run(sleep(-5ms));
  run(sleep_until(std::chrono::steady_clock::time_point::min()));
}

TEST_F(RtTest, TimeoutReturnsTheOperationsResult) {
  auto r = run(timeout(30s, []() -> Task<int> {
    co_await sleep(1ms);
    co_return 3;
  }()));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 3);
  auto v = run(timeout(Duration::from_secs(30), []() -> Task<void> { co_return; }()));
  EXPECT_TRUE(v);
}

TEST_F(RtTest, TimeoutChecksTheOperationFirst) {
  // Even a zero deadline lets an operation that is already done win.
  auto r = run(timeout(0ns, []() -> Task<int> { co_return 11; }()));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 11);
  auto r2 = run([]() -> Task<Result<std::optional<int>, Elapsed>> {
    auto [tx, rx] = mpsc::bounded<int>(1);
    (void)tx.try_send(12);
    co_return co_await timeout(0ns, rx.recv());
  }());
  ASSERT_TRUE(r2);
  EXPECT_EQ(**r2, 12);
}

Task<int> slow_op(Flag after, DropFlag) {
  co_await sleep(Duration::max());
  after->store(true);
  co_return 1;
}

TEST_F(RtTest, TimeoutCancelsAndReleasesTheOperationBeforeReturning) {
  auto after = make_flag(), unwound = make_flag();
  auto r = run([](Flag after, Flag unwound) -> Task<Result<int, Elapsed>> {
    auto out = co_await timeout(5ms, slow_op(after, DropFlag{unwound}));
    // Already released when timeout returns: nothing runs on unobserved.
    EXPECT_TRUE(unwound->load());
    co_return out;
  }(after, unwound));
  ASSERT_FALSE(r);
  EXPECT_STREQ(r.error().display(), "deadline has elapsed");
  EXPECT_FALSE(after->load());
}

TEST_F(RtTest, TimeoutPropagatesTheOperationsException) {
  EXPECT_THROW(run(timeout(30s, []() -> Task<int> {
                 co_await sleep(1ms);
                 throw std::logic_error("inner");
               }())),
               std::logic_error);
}

TEST_F(RtTest, AbortingTheCallerCancelsTheTimedOperation) {
  auto started = make_flag(), after = make_flag(), unwound = make_flag();
  auto h = rt->spawn([](Flag started, Flag after, Flag unwound) -> Task<void> {
    started->store(true);
    auto r = co_await timeout(Duration::max(), slow_op(after, DropFlag{unwound}));
    (void)r;
    after->store(true);
  }(started, after, unwound));
  ASSERT_TRUE(testing::wait_until([&] { return started->load(); }));
  h.abort();
  auto r = run(h.join());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_cancelled());
  EXPECT_TRUE(unwound->load());
  EXPECT_FALSE(after->load());
}

TEST_F(RtTest, TimedOutReceivesLoseNoItem) {
  // A producer sends with pauses while the consumer receives with deadlines
  // so short that many receives time out, some of them at the very moment an
  // item arrives. Every item must still arrive exactly once, in order. Every
  // 100 items the producer also waits for a timeout to be seen, so the race
  // is exercised however the threads happen to be scheduled.
  constexpr int kItems = 2000;
  auto elapsed = std::make_shared<std::atomic<int>>(0);
  auto [tx, rx] = mpsc::bounded<int>(4);
  auto producer = rt->spawn([](mpsc::Sender<int> tx, std::shared_ptr<std::atomic<int>> elapsed) -> Task<void> {
    for (int i = 0; i < kItems; ++i) {
      if (i % 100 == 0) {
        const int seen = elapsed->load();
        while (elapsed->load() == seen) co_await sleep(std::chrono::microseconds(50));
      }
      (void)co_await tx.send(i);
      if (i % 3 == 0) co_await sleep(std::chrono::microseconds(50));
      if (i % 7 == 0) co_await yield_now();
    }
  }(std::move(tx), elapsed));
  int received = run([](mpsc::Receiver<int> rx, std::shared_ptr<std::atomic<int>> elapsed) -> Task<int> {
    int next = 0;
    auto end = std::chrono::steady_clock::now() + testing::kDeadline;
    while (std::chrono::steady_clock::now() < end) {
      auto r = co_await timeout(std::chrono::microseconds(20), rx.recv());
      if (!r) {
        elapsed->fetch_add(1);
        continue;
      }
      if (!*r) break;  // closed: producer done and drained
      EXPECT_EQ(**r, next);
      if (**r != next) break;
      ++next;
    }
    co_return next;
  }(std::move(rx), elapsed));
  EXPECT_EQ(received, kItems);
  EXPECT_GE(elapsed->load(), kItems / 100);
  EXPECT_TRUE(run(producer.join()));
}

TEST(RtTime, YieldNowLetsOtherWorkRunOnASingleWorker) {
  auto rt = Runtime::create(RuntimeOptions{.worker_threads = 1});
  auto flag = make_flag();
  auto spinner = rt->spawn([](Flag flag) -> Task<int> {
    int spins = 0;
    while (!flag->load()) {
      co_await yield_now();
      ++spins;
    }
    co_return spins;
  }(flag));
  auto setter = rt->spawn([](Flag flag) -> Task<void> {
    flag->store(true);
    co_return;
  }(flag));
  auto r = rt->block_on(timeout(30s, spinner.join()));
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);
}

}  // namespace time_test
}  // namespace zor::rt
