#include "rt/select.h"

#include "rt/runtime.h"
#include "rt_test_util.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

namespace zor::rt {
namespace select_test {

using testing::RtTest;
using namespace std::chrono_literals;

TEST_F(RtTest, SelectTakesFromOneBranchAndLeavesTheOthersUntouched) {
  auto [tx1, rx1] = mpsc::bounded<int>(4);
  auto [tx2, rx2] = mpsc::bounded<int>(4);
  ASSERT_TRUE(tx1.try_send(1));
  ASSERT_TRUE(tx2.try_send(2));
  auto r = run([](mpsc::Receiver<int>* a, mpsc::Receiver<int>* b) -> Task<std::variant<std::optional<int>, std::optional<int>>> {
    co_return co_await select<Order::Biased>(on_recv(*a), on_recv(*b));
  }(&rx1, &rx2));
  ASSERT_EQ(r.index(), 0u);
  EXPECT_EQ(std::get<0>(r), 1);
  EXPECT_EQ(*rx2.try_recv(), 2) << "the losing branch consumed its item";
}

// A block_on caller's select whose sleep branch loses to a value sent from
// another thread ends on the caller's thread alone: nothing of it goes
// through the runtime's workers (here the only one is held busy meanwhile).
TEST(RtSelect, ALosingSleepBranchEndsWithoutTheWorkers) {
  auto rt = Runtime::create(RuntimeOptions{.worker_threads = 1});
  auto held = testing::make_flag();
  auto release = testing::make_flag();
  auto hold = rt->spawn([](std::shared_ptr<std::atomic<bool>> held, std::shared_ptr<std::atomic<bool>> release) -> Task<void> {
    held->store(true);
    while (!release->load()) std::this_thread::yield();  // keeps the one worker
    co_return;
  }(held, release));
  ASSERT_TRUE(testing::wait_until([&] { return held->load(); }));

  auto [tx, rx] = mpsc::unbounded<int>();
  std::atomic<int> got{0};
  std::thread caller([&, rx = std::move(rx)]() mutable {
    auto r = rt->block_on([](mpsc::Receiver<int>* rx) -> Task<std::variant<std::optional<int>, std::monostate>> {
      co_return co_await select<Order::Biased>(on_recv(*rx), on_sleep_until(std::chrono::steady_clock::now() + 60s));
    }(&rx));
    got = r.index() == 0 && std::get<0>(r) ? *std::get<0>(r) : -1;
  });
  std::thread([tx = std::move(tx)] { (void)tx.send(7); }).join();
  const bool ended_alone = testing::wait_until([&] { return got.load() != 0; }, std::chrono::seconds(10));
  release->store(true);
  caller.join();
  EXPECT_TRUE(ended_alone) << "the select waited for the busy worker";
  EXPECT_EQ(got.load(), 7);
  (void)rt->block_on(hold.join());
}

TEST_F(RtTest, SelectWaitsForTheFirstBranchToBecomeReady) {
  auto [tx1, rx1] = mpsc::bounded<int>(4);
  auto [tx2, rx2] = mpsc::bounded<std::string>(4);
  auto sender = rt->spawn([](mpsc::Sender<std::string> tx) -> Task<void> {
    co_await sleep(2ms);
    (void)co_await tx.send("late");
  }(tx2));
  auto r = run([](mpsc::Receiver<int>* a, mpsc::Receiver<std::string>* b) -> Task<std::variant<std::optional<int>, std::optional<std::string>>> {
    co_return co_await select(on_recv(*a), on_recv(*b));
  }(&rx1, &rx2));
  ASSERT_EQ(r.index(), 1u);
  EXPECT_EQ(std::get<1>(r), "late");
  // The cancelled wait on the other channel left nothing behind.
  ASSERT_TRUE(tx1.try_send(5));
  EXPECT_EQ(*rx1.try_recv(), 5);
  EXPECT_TRUE(run(sender.join()));
}

TEST_F(RtTest, SelectReportsAClosedChannelAndDeadlines) {
  auto [tx, rx] = mpsc::bounded<int>(1);
  auto r = run([](mpsc::Receiver<int>* rx) -> Task<size_t> {
    auto v = co_await select(on_recv(*rx), on_sleep(Duration::from_millis(2)));
    co_return v.index();
  }(&rx));
  EXPECT_EQ(r, 1u);
  { auto gone = std::move(tx); }
  auto closed = run([](mpsc::Receiver<int>* rx) -> Task<std::variant<std::optional<int>, std::monostate>> {
    co_return co_await select(on_recv(*rx), on_sleep(Duration::max()));
  }(&rx));
  ASSERT_EQ(closed.index(), 0u);
  EXPECT_EQ(std::get<0>(closed), std::nullopt);
}

TEST_F(RtTest, RandomOrderPicksEveryReadyBranchSometimes) {
  run([]() -> Task<void> {
    std::set<size_t> seen;
    Notify a, b;
    for (int i = 0; i < 200 && seen.size() < 2; ++i) {
      a.notify_one();
      b.notify_one();
      auto r = co_await select(on_notified(a), on_notified(b));
      seen.insert(r.index());
    }
    EXPECT_EQ(seen.size(), 2u);
    // Biased order always takes the first ready branch.
    for (int i = 0; i < 20; ++i) {
      a.notify_one();
      b.notify_one();
      EXPECT_EQ((co_await select<Order::Biased>(on_notified(a), on_notified(b))).index(), 0u);
    }
  }());
}

TEST_F(RtTest, SelectWakesOnNotifyOneNotifyWaitersAndCancellation) {
  Notify n;
  CancellationToken token;
  auto waiter = [](Notify n, CancellationToken t) -> Task<size_t> {
    co_return (co_await select(on_notified(n), on_cancelled(t))).index();
  };
  auto first = rt->spawn(waiter(n, token));
  run(sleep(2ms));
  n.notify_one();
  EXPECT_EQ(*run(first.join()), 0u);

  auto second = rt->spawn(waiter(n, token));
  run(sleep(2ms));
  n.notify_waiters();
  EXPECT_EQ(*run(second.join()), 0u);

  auto third = rt->spawn(waiter(n, token));
  run(sleep(2ms));
  token.cancel();
  EXPECT_EQ(*run(third.join()), 1u);
}

TEST_F(RtTest, SelectOverWatchBroadcastAndTasks) {
  auto [wtx, wrx] = watch::channel<int>(0);
  auto [btx, brx] = broadcast::channel<int>(4);
  auto task = rt->spawn([]() -> Task<int> {
    co_await sleep(1ms);
    co_return 9;
  }());
  run([](watch::Receiver<int>* w, broadcast::Receiver<int>* b, JoinHandle<int>* t, watch::Sender<int>* wtx,
         broadcast::Sender<int>* btx) -> Task<void> {
    auto r = co_await select<Order::Biased>(on_changed(*w), on_broadcast(*b), on_join(*t));
    EXPECT_EQ(r.index(), 2u);
    EXPECT_EQ(*std::get<2>(r), 9);
    (void)btx->send(4);
    auto r2 = co_await select<Order::Biased>(on_changed(*w), on_broadcast(*b));
    EXPECT_EQ(r2.index(), 1u);
    EXPECT_EQ(*std::get<1>(r2), 4);
    (void)wtx->send(1);
    r2 = co_await select<Order::Biased>(on_changed(*w), on_broadcast(*b));
    EXPECT_EQ(r2.index(), 0u);
    EXPECT_FALSE(*w->has_changed());
  }(&wrx, &brx, &task, &wtx, &btx));
}

TEST_F(RtTest, AbortedSelectLosesNothing) {
  auto [tx, rx] = mpsc::bounded<int>(2);
  auto shared_rx = std::make_shared<mpsc::Receiver<int>>(std::move(rx));
  auto h = rt->spawn([](std::shared_ptr<mpsc::Receiver<int>> rx) -> Task<void> {
    Notify never;
    (void)co_await select(on_recv(*rx), on_notified(never));
  }(shared_rx));
  run(sleep(2ms));
  h.abort();
  EXPECT_TRUE(run(h.join()).error().is_cancelled());
  ASSERT_TRUE(tx.try_send(3));
  EXPECT_EQ(*shared_rx->try_recv(), 3);
}

TEST_F(RtTest, TimedOutSelectsLoseNoItem) {
  constexpr int kEach = 1000;
  auto [tx1, rx1] = mpsc::bounded<int>(2);
  auto [tx2, rx2] = mpsc::bounded<int>(2);
  auto producer = [](mpsc::Sender<int> tx) -> Task<void> {
    for (int i = 0; i < kEach; ++i) {
      (void)co_await tx.send(i);
      if (i % 5 == 0) co_await sleep(std::chrono::microseconds(30));
    }
  };
  auto p1 = rt->spawn(producer(std::move(tx1)));
  auto p2 = rt->spawn(producer(std::move(tx2)));
  auto got = run([](mpsc::Receiver<int>* a, mpsc::Receiver<int>* b) -> Task<std::pair<int, int>> {
    int next[2] = {0, 0};
    bool open[2] = {true, true};
    auto end = std::chrono::steady_clock::now() + testing::kDeadline;
    while ((open[0] || open[1]) && std::chrono::steady_clock::now() < end) {
      auto r = co_await timeout(std::chrono::microseconds(20), select(on_recv(*a), on_recv(*b)));
      if (!r) continue;
      const size_t i = r->index();
      const auto& v = i == 0 ? std::get<0>(*r) : std::get<1>(*r);
      if (!v) {
        open[i] = false;
        continue;
      }
      EXPECT_EQ(*v, next[i]);
      next[i] = *v + 1;
    }
    co_return std::pair{next[0], next[1]};
  }(&rx1, &rx2));
  EXPECT_EQ(got.first, kEach);
  EXPECT_EQ(got.second, kEach);
  EXPECT_TRUE(run(p1.join()));
  EXPECT_TRUE(run(p2.join()));
}

}  // namespace select_test
}  // namespace zor::rt
