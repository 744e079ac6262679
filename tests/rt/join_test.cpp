#include "rt/join.h"

#include "rt/mpsc.h"
#include "rt/oneshot.h"
#include "rt/runtime.h"
#include "rt/time.h"
#include "rt_test_util.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>

namespace zor::rt {
namespace join_test {

using testing::DropFlag;
using testing::eventually;
using testing::make_flag;
using testing::RtTest;
using Flag = std::shared_ptr<std::atomic<bool>>;

Task<void> park_forever(Flag started, Flag after_wait, DropFlag) {
  started->store(true);
  co_await sleep(Duration::max());
  after_wait->store(true);
}

TEST_F(RtTest, AbortTakesEffectAtTheSuspensionPoint) {
  auto started = make_flag(), after = make_flag(), unwound = make_flag();
  auto h = rt->spawn(park_forever(started, after, DropFlag{unwound}));
  auto r = run([](JoinHandle<void> h, Flag started) -> Task<Result<void, JoinError>> {
    EXPECT_TRUE(co_await eventually([&] { return started->load(); }));
    EXPECT_FALSE(h.is_finished());
    h.abort();
    co_return co_await h.join();
  }(std::move(h), started));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_cancelled());
  EXPECT_FALSE(after->load()) << "code after the aborted wait ran";
  EXPECT_TRUE(unwound->load()) << "the task's frame was not unwound";
}

TEST_F(RtTest, AbortRightAfterSpawnCancels) {
  auto started = make_flag(), after = make_flag(), unwound = make_flag();
  auto h = rt->spawn(park_forever(started, after, DropFlag{unwound}));
  h.abort();
  auto r = run(h.join());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_cancelled());
  EXPECT_FALSE(after->load());
}

TEST_F(RtTest, AbortStopsATaskWhoseOperationsNeverSuspend) {
  // send and recv always find room/items here, so the loop never suspends;
  // abort must still stop it at its next rt operation.
  auto h = rt->spawn([]() -> Task<void> {
    auto [tx, rx] = mpsc::bounded<int>(4);
    for (;;) {
      (void)co_await tx.send(1);
      (void)co_await rx.recv();
    }
  }());
  auto r = run([](JoinHandle<void> h) -> Task<Result<void, JoinError>> {
    co_await sleep(std::chrono::milliseconds(1));
    h.abort();
    co_return co_await h.join();
  }(std::move(h)));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_cancelled());
}

TEST_F(RtTest, AbortStopsAYieldLoop) {
  auto h = rt->spawn([]() -> Task<void> {
    for (;;) co_await yield_now();
  }());
  h.abort();
  auto r = run(h.join());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_cancelled());
}

TEST_F(RtTest, AbortAfterFinishKeepsTheResult) {
  auto h = rt->spawn([]() -> Task<int> { co_return 5; }());
  auto first = run(h.join());
  h.abort();
  auto again = run(h.join());
  ASSERT_TRUE(first);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, 5);
  EXPECT_TRUE(h.is_finished());
}

TEST_F(RtTest, JoinIsReAwaitable) {
  auto h = rt->spawn([]() -> Task<std::string> { co_return "x"; }());
  for (int i = 0; i < 3; ++i) {
    auto r = run(h.join());
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, "x");
  }
  auto v = rt->spawn([]() -> Task<void> { co_return; }());
  EXPECT_TRUE(run(v.join()));
  EXPECT_TRUE(run(v.join()));

  auto boom = rt->spawn([]() -> Task<int> {
    throw std::runtime_error("again");
    co_return 0;
  }());
  for (int i = 0; i < 2; ++i) {
    auto r = run(boom.join());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "again");
  }
}

TEST_F(RtTest, JoinMovesAMoveOnlyOutputOnce) {
  auto h = rt->spawn([]() -> Task<std::unique_ptr<int>> { co_return std::make_unique<int>(9); }());
  auto r = run(h.join());
  ASSERT_TRUE(r);
  EXPECT_EQ(**r, 9);
  auto again = run(h.join());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, JoinError::Kind::Panicked);
  EXPECT_EQ(again.error().text, "task output already taken");
}

TEST_F(RtTest, EscapedExceptionBecomesPanicked) {
  struct Case {
    std::function<Task<int>()> make;
    std::string text;
  };
  Case cases[] = {
      {[]() -> Task<int> {
         throw std::runtime_error("boom");
         co_return 0;
       },
       "boom"},
      {[]() -> Task<int> {
         throw 17;
         co_return 0;
       },
       "unknown panic"},
      // An operation_aborted that does not come from abort() is a failure of
      // the task, not a cancellation.
      {[]() -> Task<int> {
         throw boost::system::system_error(boost::asio::error::operation_aborted);
         co_return 0;
       },
       boost::system::system_error(boost::asio::error::operation_aborted).what()},
  };
  for (auto& c : cases) {
    auto r = run(rt->spawn(c.make()).join());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, JoinError::Kind::Panicked);
    EXPECT_FALSE(r.error().is_cancelled());
    EXPECT_EQ(r.error().text, c.text);
    EXPECT_TRUE(r.error().panic);
  }
}

TEST_F(RtTest, CancellingAJoinerLeavesTheTaskRunning) {
  auto [tx, rx] = oneshot::channel<int>();
  auto worker = rt->spawn([](oneshot::Receiver<int> rx) -> Task<int> {
    auto v = co_await rx.recv();
    co_return v ? *v * 2 : -1;
  }(std::move(rx)));
  auto r = run([](JoinHandle<int> worker, oneshot::Sender<int> tx) -> Task<Result<int, JoinError>> {
    // The joiner times out (its join is cancelled) while the worker waits.
    auto first = co_await timeout(std::chrono::milliseconds(5), worker.join());
    EXPECT_FALSE(first);
    EXPECT_FALSE(worker.is_finished());
    EXPECT_TRUE(tx.send(21));
    co_return co_await worker.join();
  }(std::move(worker), std::move(tx)));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 42);
}

TEST_F(RtTest, DroppingTheHandleDetaches) {
  auto [tx, rx] = mpsc::bounded<int>(1);
  auto [go_tx, go_rx] = oneshot::channel<int>();
  {
    auto h = rt->spawn([](mpsc::Sender<int> tx, oneshot::Receiver<int> go) -> Task<void> {
      auto v = co_await go.recv();
      (void)co_await tx.send(*v);
    }(std::move(tx), std::move(go_rx)));
  }
  EXPECT_TRUE(go_tx.send(3));
  auto got = run(rx.recv());
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, 3);
}

TEST_F(RtTest, ScopedTaskAbortsOnDestruction) {
  auto started = make_flag(), after = make_flag(), unwound = make_flag();
  {
    ScopedTask<void> t(rt->spawn(park_forever(started, after, DropFlag{unwound})));
    ASSERT_TRUE(testing::wait_until([&] { return started->load(); }));
  }
  EXPECT_TRUE(testing::wait_until([&] { return unwound->load(); }));
  EXPECT_FALSE(after->load());

  // release() hands the task back without aborting it.
  JoinHandle<int> kept;
  {
    ScopedTask<int> t(rt->spawn([]() -> Task<int> {
      co_await sleep(std::chrono::milliseconds(1));
      co_return 4;
    }()));
    kept = t.release();
  }
  auto r = run(kept.join());
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 4);
}

TEST_F(RtTest, EmptyHandleJoinsAsCancelled) {
  JoinHandle<int> h;
  EXPECT_FALSE(h.valid());
  h.abort();
  auto r = run(h.join());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_cancelled());
}

}  // namespace join_test
}  // namespace zor::rt
