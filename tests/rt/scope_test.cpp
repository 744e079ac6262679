#include "rt/scope.h"

#include "rt/mpsc.h"
#include "rt/select.h"
#include "rt_test_util.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>

namespace zor::rt {
namespace scope_test {

using testing::make_flag;
using testing::RtTest;
using testing::wait_until;

class TaskScopeTest : public RtTest {};

// A loop in the house style: waits on its channel or the scope's token.
Task<void> worker(CancellationToken token, mpsc::Receiver<int> rx, std::shared_ptr<std::atomic<int>> seen,
                  std::shared_ptr<std::atomic<bool>> stopped) {
  for (;;) {
    auto got = co_await select(on_recv(rx), on_cancelled(token));
    if (got.index() != 0) break;
    auto& item = std::get<0>(got);
    if (!item) break;
    seen->fetch_add(1);
  }
  stopped->store(true);
}

// Ignores every token: only an abort ends it.
Task<void> stubborn(Notify never, std::shared_ptr<std::atomic<bool>> parked) {
  parked->store(true);
  co_await never.notified();
}

TEST_F(TaskScopeTest, ShutdownWakesParkedTasksThroughTheToken) {
  TaskScope scope(rt->executor());
  std::vector<mpsc::Sender<int>> senders;
  std::vector<std::shared_ptr<std::atomic<bool>>> stopped;
  auto seen = std::make_shared<std::atomic<int>>(0);
  for (int i = 0; i < 4; ++i) {
    auto [tx, rx] = mpsc::bounded<int>(4);
    stopped.push_back(make_flag());
    scope.spawn(worker(scope.token(), std::move(rx), seen, stopped.back()));
    ASSERT_TRUE(tx.try_send(i));
    senders.push_back(std::move(tx));
  }
  ASSERT_TRUE(wait_until([&] { return seen->load() == 4; }));
  auto report = run(scope.shutdown(std::chrono::seconds(30)));
  EXPECT_EQ(report.finished, 4u);
  EXPECT_EQ(report.aborted, 0u);
  for (auto& s : stopped) EXPECT_TRUE(s->load());  // they ended by their own rule
  EXPECT_TRUE(scope.token().is_cancelled());
}

TEST_F(TaskScopeTest, ShutdownAbortsATaskThatIgnoresTheTokenOnceTheBoundPasses) {
  TaskScope scope(rt->executor());
  auto parked = make_flag();
  auto stubborn_task = scope.spawn(stubborn(Notify(), parked));
  auto [tx, rx] = mpsc::bounded<int>(1);
  auto stopped = make_flag();
  scope.spawn(worker(scope.token(), std::move(rx), std::make_shared<std::atomic<int>>(0), stopped));
  ASSERT_TRUE(wait_until([&] { return parked->load(); }));
  auto report = run(scope.shutdown(std::chrono::milliseconds(20)));
  EXPECT_EQ(report.finished, 1u);
  EXPECT_EQ(report.aborted, 1u);
  auto outcome = run(stubborn_task.join());
  ASSERT_FALSE(outcome.has_value());
  EXPECT_TRUE(outcome.error().is_cancelled());
}

TEST_F(TaskScopeTest, ShutdownWithAnAbortBoundReturnsOnlyOnceTheAbortedTasksEnded) {
  TaskScope scope(rt->executor());
  auto parked = make_flag();
  auto stubborn_task = scope.spawn(stubborn(Notify(), parked));
  ASSERT_TRUE(wait_until([&] { return parked->load(); }));
  auto report = run(scope.shutdown(std::chrono::milliseconds(20), std::chrono::seconds(30)));
  EXPECT_EQ(report.aborted, 1u);
  EXPECT_TRUE(stubborn_task.is_finished()) << "nothing of an aborted task may run after the shutdown returned";
}

TEST_F(TaskScopeTest, AClosedScopeRefusesToSpawn) {
  TaskScope scope(rt->executor());
  (void)run(scope.shutdown(std::chrono::seconds(30)));
  EXPECT_TRUE(scope.is_closed());
  auto ran = make_flag();
  auto h = scope.spawn([](std::shared_ptr<std::atomic<bool>> r) -> Task<void> {
    r->store(true);
    co_return;
  }(ran));
  auto outcome = run(h.join());
  ASSERT_FALSE(outcome.has_value());
  EXPECT_TRUE(outcome.error().is_cancelled());
  EXPECT_FALSE(ran->load());
  EXPECT_EQ(scope.tracked(), 0u);
}

TEST_F(TaskScopeTest, DroppingAScopeCancelsItsTokenAndAbortsItsTasksWithoutBlocking) {
  auto parked = make_flag();
  JoinHandle<void> stubborn_task;
  CancellationToken token;
  {
    TaskScope scope(rt->executor());
    token = scope.token();
    stubborn_task = scope.spawn(stubborn(Notify(), parked));
    ASSERT_TRUE(wait_until([&] { return parked->load(); }));
  }
  EXPECT_TRUE(token.is_cancelled());
  auto outcome = run(stubborn_task.join());
  ASSERT_FALSE(outcome.has_value());
  EXPECT_TRUE(outcome.error().is_cancelled());
}

TEST_F(TaskScopeTest, AbortAllStopsEveryTaskAndRefusesLaterSpawnsWhileTheScopeLives) {
  TaskScope scope(rt->executor());
  auto parked = make_flag();
  auto stubborn_task = scope.spawn(stubborn(Notify(), parked));
  ASSERT_TRUE(wait_until([&] { return parked->load(); }));
  scope.abort_all();
  EXPECT_TRUE(scope.token().is_cancelled());
  auto outcome = run(stubborn_task.join());
  ASSERT_FALSE(outcome.has_value());
  EXPECT_TRUE(outcome.error().is_cancelled());
  auto late = scope.spawn(stubborn(Notify(), make_flag()));
  EXPECT_TRUE(run(late.join()).error().is_cancelled());
  EXPECT_TRUE(scope.is_closed());
}

TEST_F(TaskScopeTest, AParentTokenStopsTheScopesTasks) {
  CancellationToken parent;
  TaskScope scope(rt->executor(), parent);
  auto [tx, rx] = mpsc::bounded<int>(1);
  auto stopped = make_flag();
  scope.spawn(worker(scope.token(), std::move(rx), std::make_shared<std::atomic<int>>(0), stopped));
  parent.cancel();
  ASSERT_TRUE(wait_until([&] { return stopped->load(); }));
}

TEST_F(TaskScopeTest, FinishedHandlesArePrunedSoALongLivedScopeDoesNotGrow) {
  TaskScope scope(rt->executor());
  constexpr int kTasks = 20000;
  run([](const TaskScope* s) -> Task<void> {
    for (int i = 0; i < kTasks; ++i) {
      auto h = s->spawn([]() -> Task<int> { co_return 1; }());
      (void)co_await h.join();
    }
  }(&scope));
  // Every task but the last has ended; what is held stays far below the
  // number of tasks spawned.
  EXPECT_LT(scope.tracked(), size_t{kTasks} / 100);
  auto report = run(scope.shutdown(std::chrono::seconds(30)));
  EXPECT_EQ(report.aborted, 0u);
}

// A task that spawns into its own scope before its first suspension, while
// being spawned from a worker thread (where launching may run it inline).
TEST_F(TaskScopeTest, ATaskMaySpawnIntoItsOwnScopeBeforeItFirstSuspends) {
  TaskScope scope(rt->executor());
  auto inner_ran = make_flag();
  auto outer = run([](const TaskScope* s, std::shared_ptr<std::atomic<bool>> ran) -> Task<bool> {
    auto h = s->spawn([](const TaskScope* s2, std::shared_ptr<std::atomic<bool>> ran2) -> Task<void> {
      s2->spawn([](std::shared_ptr<std::atomic<bool>> r) -> Task<void> {
        r->store(true);
        co_return;
      }(ran2));
      co_return;
    }(s, ran));
    co_return (co_await h.join()).has_value();
  }(&scope, inner_ran));
  EXPECT_TRUE(outer);
  EXPECT_TRUE(wait_until([&] { return inner_ran->load(); }));
  auto report = run(scope.shutdown(std::chrono::seconds(30)));
  EXPECT_EQ(report.aborted, 0u);
}

}  // namespace scope_test
}  // namespace zor::rt
