#include "rt/mpsc.h"

#include "rt/join_all.h"
#include "rt/runtime.h"
#include "rt/time.h"
#include "rt_test_util.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>

namespace zor::rt {
namespace mpsc_test {

using testing::eventually;
using testing::RtTest;
using namespace std::chrono_literals;

TEST_F(RtTest, BoundedTrySendReportsFullThenClosedAndHandsTheValueBack) {
  auto [tx, rx] = mpsc::bounded<std::string>(2);
  EXPECT_EQ(tx.max_capacity(), 2u);
  EXPECT_TRUE(tx.try_send("a"));
  EXPECT_TRUE(tx.try_send("b"));
  EXPECT_EQ(tx.capacity(), 0u);
  auto full = tx.try_send("c");
  ASSERT_FALSE(full);
  EXPECT_TRUE(full.error().is_full());
  EXPECT_EQ(full.error().value, "c");
  EXPECT_STREQ(full.error().display(), "no available capacity");
  EXPECT_EQ(rx.len(), 2u);

  auto a = rx.try_recv();
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, "a");
  EXPECT_TRUE(tx.try_send("c"));

  rx.close();
  EXPECT_TRUE(tx.is_closed());
  auto closed = tx.try_send("d");
  ASSERT_FALSE(closed);
  EXPECT_TRUE(closed.error().is_closed());
  EXPECT_EQ(closed.error().value, "d");
}

TEST_F(RtTest, CloseStillDeliversBufferedItems) {
  auto [tx, rx] = mpsc::bounded<int>(8);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(tx.try_send(i));
  rx.close();
  auto got = run([](mpsc::Receiver<int> rx) -> Task<std::vector<int>> {
    std::vector<int> out;
    while (auto v = co_await rx.recv()) out.push_back(*v);
    co_return out;
  }(std::move(rx)));
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2}));
  auto sent = run(tx.send(9));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().value, 9);
}

TEST_F(RtTest, ChannelClosesWhenTheLastSenderGoesAfterDraining) {
  auto [tx, rx] = mpsc::bounded<int>(4);
  auto tx2 = tx;
  ASSERT_TRUE(tx.try_send(1));
  { auto gone = std::move(tx); }
  EXPECT_FALSE(rx.is_closed());
  ASSERT_TRUE(tx2.try_send(2));
  { auto gone = std::move(tx2); }
  EXPECT_FALSE(rx.is_closed()) << "buffered items are still to be delivered";
  EXPECT_EQ(*rx.try_recv(), 1);
  EXPECT_EQ(*run(rx.recv()), 2);
  EXPECT_EQ(run(rx.recv()), std::nullopt);
  EXPECT_TRUE(rx.is_closed());
  EXPECT_TRUE(rx.try_recv().error().is_disconnected());
}

TEST_F(RtTest, ParkedReceiverWakesWhenTheLastSenderIsDropped) {
  auto [tx, rx] = mpsc::bounded<int>(1);
  auto h = rt->spawn([](mpsc::Receiver<int> rx) -> Task<std::optional<int>> { co_return co_await rx.recv(); }(
      std::move(rx)));
  auto copy = tx;
  run(sleep(1ms));
  { auto gone = std::move(tx); }
  EXPECT_FALSE(h.is_finished());
  { auto gone = std::move(copy); }
  auto r = run(h.join());
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, std::nullopt);
}

TEST_F(RtTest, SendWaitsForRoomAndParkedSendersGoInOrder) {
  auto [tx, rx] = mpsc::bounded<int>(1);
  ASSERT_TRUE(tx.try_send(0));
  auto first = rt->spawn(tx.send(1));
  // Make sure the first sender is parked before the second arrives.
  run([](mpsc::Sender<int> tx) -> Task<void> {
    EXPECT_TRUE(co_await eventually([&] { return tx.capacity() == 0; }));
    co_return;
  }(tx));
  run(sleep(2ms));
  auto second = rt->spawn(tx.send(2));
  run(sleep(2ms));
  EXPECT_FALSE(first.is_finished());
  // A freed slot is reserved for the parked sender: a newcomer's try_send
  // cannot take it.
  EXPECT_EQ(*rx.try_recv(), 0);
  auto stolen = tx.try_send(99);
  EXPECT_FALSE(stolen);
  std::vector<int> got;
  for (int i = 0; i < 2; ++i) got.push_back(*run(rx.recv()));
  EXPECT_EQ(got, (std::vector<int>{1, 2}));
  EXPECT_TRUE(run(first.join()));
  EXPECT_TRUE(run(second.join()));
}

TEST_F(RtTest, DroppingTheReceiverFailsParkedSendersWithTheirValue) {
  auto [tx, rx] = mpsc::bounded<std::string>(1);
  ASSERT_TRUE(tx.try_send("first"));
  auto h = rt->spawn(tx.send("second"));
  run(sleep(2ms));
  { auto gone = std::move(rx); }
  auto r = run(h.join());
  ASSERT_TRUE(r);
  ASSERT_FALSE(*r);
  EXPECT_EQ(r->error().value, "second");
  EXPECT_TRUE(tx.is_closed());
}

TEST_F(RtTest, AbortedRecvLosesNoItem) {
  auto [tx, rx] = mpsc::bounded<int>(2);
  auto shared_rx = std::make_shared<mpsc::Receiver<int>>(std::move(rx));
  auto h = rt->spawn([](std::shared_ptr<mpsc::Receiver<int>> rx) -> Task<std::optional<int>> {
    co_return co_await rx->recv();
  }(shared_rx));
  run(sleep(2ms));
  h.abort();
  auto r = run(h.join());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_cancelled());
  ASSERT_TRUE(tx.try_send(5));
  EXPECT_EQ(*shared_rx->try_recv(), 5);
}

TEST_F(RtTest, AbortedParkedSenderGivesUpItsPlace) {
  auto [tx, rx] = mpsc::bounded<int>(1);
  ASSERT_TRUE(tx.try_send(0));
  auto h = rt->spawn(tx.send(1));
  run(sleep(2ms));
  h.abort();
  EXPECT_TRUE(run(h.join()).error().is_cancelled());
  EXPECT_EQ(*rx.try_recv(), 0);
  // The freed slot went back to the pool, not to the dead sender.
  EXPECT_TRUE(tx.try_send(2));
  EXPECT_EQ(*rx.try_recv(), 2);
  EXPECT_TRUE(rx.try_recv().error().is_empty());
}

TEST_F(RtTest, UnboundedSendNeverWaits) {
  auto [tx, rx] = mpsc::unbounded<int>();
  for (int i = 0; i < 10000; ++i) ASSERT_TRUE(tx.send(i));
  EXPECT_EQ(rx.len(), 10000u);
  auto n = run([](mpsc::Receiver<int> rx, mpsc::UnboundedSender<int> tx) -> Task<int> {
    { auto gone = std::move(tx); }
    int expect = 0;
    while (auto v = co_await rx.recv()) {
      if (*v != expect) co_return -1;
      ++expect;
    }
    co_return expect;
  }(std::move(rx), std::move(tx)));
  EXPECT_EQ(n, 10000);

  auto [tx2, rx2] = mpsc::unbounded<int>();
  { auto gone = std::move(rx2); }
  auto e = tx2.send(4);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().value, 4);
}

TEST_F(RtTest, ManyProducersKeepTheirOwnOrder) {
  constexpr int kProducers = 4, kEach = 2000;
  auto [tx, rx] = mpsc::bounded<std::pair<int, int>>(8);
  std::vector<Task<void>> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.push_back([](mpsc::Sender<std::pair<int, int>> tx, int p) -> Task<void> {
      for (int i = 0; i < kEach; ++i) EXPECT_TRUE(co_await tx.send({p, i}));
    }(tx, p));
  }
  { auto gone = std::move(tx); }
  auto consumer = rt->spawn([](mpsc::Receiver<std::pair<int, int>> rx) -> Task<std::map<int, int>> {
    std::map<int, int> next;
    while (auto v = co_await rx.recv()) {
      EXPECT_EQ(next[v->first], v->second);
      next[v->first] = v->second + 1;
    }
    co_return next;
  }(std::move(rx)));
  run(join_all(std::move(producers)));
  auto next = run(consumer.join());
  ASSERT_TRUE(next);
  for (int p = 0; p < kProducers; ++p) EXPECT_EQ((*next)[p], kEach);
}

}  // namespace mpsc_test
}  // namespace zor::rt
