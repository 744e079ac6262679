#include "rt/broadcast.h"
#include "rt/runtime.h"
#include "rt/time.h"
#include "rt/watch.h"
#include "rt_test_util.h"

#include <gtest/gtest.h>

namespace zor::rt {
namespace watch_broadcast_test {

using testing::RtTest;
using namespace std::chrono_literals;

TEST_F(RtTest, WatchEverySendWakesEveryReceiverEvenWithAnEqualValue) {
  auto [tx, rx] = watch::channel<int>(7);
  auto rx2 = rx;
  EXPECT_EQ(rx.version(), 0u);
  auto wait = [](watch::Receiver<int> rx) -> Task<int> {
    auto r = co_await rx.changed();
    co_return r ? *rx.borrow() : -1;
  };
  auto a = rt->spawn(wait(rx));
  auto b = rt->spawn(wait(rx2));
  run(sleep(2ms));
  ASSERT_TRUE(tx.send(7));  // same value
  EXPECT_EQ(*run(a.join()), 7);
  EXPECT_EQ(*run(b.join()), 7);
  EXPECT_EQ(rx.version(), 1u);
}

TEST_F(RtTest, WatchBorrowAndUpdateMarksSeen) {
  auto [tx, rx] = watch::channel<std::string>("a");
  EXPECT_FALSE(*rx.has_changed());
  (void)tx.send("b");
  EXPECT_TRUE(*rx.has_changed());
  EXPECT_TRUE(rx.borrow().has_changed());
  EXPECT_TRUE(*rx.has_changed()) << "borrow() must not mark seen";
  {
    auto v = rx.borrow_and_update();
    EXPECT_EQ(*v, "b");
    EXPECT_TRUE(v.has_changed());
  }
  EXPECT_FALSE(*rx.has_changed());
  EXPECT_EQ(rx.seen_version(), rx.version());
  EXPECT_EQ(*tx.borrow(), "b");
}

TEST_F(RtTest, WatchClosesAfterTheLastUnseenValue) {
  auto [tx, rx] = watch::channel<int>(0);
  (void)tx.send(1);
  { auto gone = std::move(tx); }
  auto r = run([](watch::Receiver<int> rx) -> Task<std::pair<bool, bool>> {
    auto first = co_await rx.changed();
    auto second = co_await rx.changed();
    co_return std::pair{first.has_value(), second.has_value()};
  }(rx));
  EXPECT_TRUE(r.first);
  EXPECT_FALSE(r.second);
  EXPECT_FALSE(rx.has_changed());
}

TEST_F(RtTest, WatchSendNeedsAReceiver) {
  auto [tx, rx] = watch::channel<int>(0);
  auto closed = rt->spawn(tx.closed());
  auto sub = tx.subscribe();
  { auto gone = std::move(rx); }
  EXPECT_FALSE(tx.is_closed());
  { auto gone = std::move(sub); }
  EXPECT_TRUE(tx.is_closed());
  EXPECT_TRUE(run(closed.join()));
  auto e = tx.send(5);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().value, 5);
  EXPECT_EQ(tx.send_replace(6), 0);
  EXPECT_EQ(*tx.borrow(), 6);
}

TEST_F(RtTest, BroadcastDeliversEveryValueToEveryReceiver) {
  auto [tx, rx1] = broadcast::channel<int>(16);
  auto rx2 = tx.subscribe();
  EXPECT_EQ(tx.receiver_count(), 2u);
  auto reader = [](broadcast::Receiver<int> rx) -> Task<std::vector<int>> {
    std::vector<int> out;
    for (;;) {
      auto r = co_await rx.recv();
      if (!r) {
        EXPECT_EQ(r.error().kind, broadcast::RecvError::Kind::Closed);
        co_return out;
      }
      out.push_back(*r);
    }
  };
  auto a = rt->spawn(reader(std::move(rx1)));
  auto b = rt->spawn(reader(std::move(rx2)));
  for (int i = 0; i < 5; ++i) {
    auto n = tx.send(i);
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 2u);
    run(yield_now());
  }
  { auto gone = std::move(tx); }
  EXPECT_EQ(*run(a.join()), (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(*run(b.join()), (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST_F(RtTest, BroadcastSlowReceiverLagsAndResumesAtTheOldestKept) {
  auto [tx, rx] = broadcast::channel<int>(2);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(tx.send(i));
  EXPECT_EQ(rx.len(), 5u);
  auto lag = run(rx.recv());
  ASSERT_FALSE(lag);
  EXPECT_TRUE(lag.error().is_lagged());
  EXPECT_EQ(lag.error().skipped, 3u);
  EXPECT_EQ(lag.error().display(), "channel lagged by 3");
  EXPECT_EQ(*run(rx.recv()), 3);
  EXPECT_EQ(*rx.try_recv(), 4);
  EXPECT_EQ(rx.try_recv().error().kind, broadcast::TryRecvError::Kind::Empty);

  auto late = rx.resubscribe();
  (void)tx.send(9);
  EXPECT_EQ(*late.try_recv(), 9);
}

TEST_F(RtTest, BroadcastSendFailsWithoutReceivers) {
  auto [tx, rx] = broadcast::channel<std::string>(4);
  { auto gone = std::move(rx); }
  auto e = tx.send("x");
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().value, "x");
}

}  // namespace watch_broadcast_test
}  // namespace zor::rt
