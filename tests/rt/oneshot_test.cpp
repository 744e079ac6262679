#include "rt/oneshot.h"

#include "rt/runtime.h"
#include "rt/time.h"
#include "rt_test_util.h"

#include <gtest/gtest.h>

#include <memory>

namespace zor::rt {
namespace oneshot_test {

using testing::RtTest;
using namespace std::chrono_literals;

TEST_F(RtTest, OneshotDeliversTheValueBeforeOrAfterRecvStarts) {
  auto [tx, rx] = oneshot::channel<std::string>();
  EXPECT_TRUE(tx.send("early"));
  EXPECT_EQ(*run(rx.recv()), "early");

  auto [tx2, rx2] = oneshot::channel<int>();
  auto h = rt->spawn(rx2.recv());
  run(sleep(1ms));
  EXPECT_TRUE(tx2.send(8));
  auto r = run(h.join());
  ASSERT_TRUE(r);
  ASSERT_TRUE(*r);
  EXPECT_EQ(**r, 8);
}

TEST_F(RtTest, OneshotSenderDropFailsTheReceiver) {
  auto [tx, rx] = oneshot::channel<int>();
  auto h = rt->spawn(rx.recv());
  run(sleep(1ms));
  { auto gone = std::move(tx); }
  auto r = run(h.join());
  ASSERT_TRUE(r);
  ASSERT_FALSE(*r);
  EXPECT_STREQ(r->error().display(), "channel closed");
  EXPECT_FALSE(rx.try_recv().value_or(0));
  EXPECT_FALSE(rx.try_recv().error().is_empty());
}

TEST_F(RtTest, OneshotReceiverGoneRefusesTheValue) {
  auto [tx, rx] = oneshot::channel<std::string>();
  EXPECT_FALSE(tx.is_closed());
  auto waiter = rt->spawn(tx.closed());
  { auto gone = std::move(rx); }
  EXPECT_TRUE(tx.is_closed());
  EXPECT_TRUE(run(waiter.join()));
  auto r = tx.send("lost");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "lost");
}

TEST_F(RtTest, OneshotAbortedRecvKeepsTheValue) {
  auto [tx, rx] = oneshot::channel<int>();
  auto shared_rx = std::make_shared<oneshot::Receiver<int>>(std::move(rx));
  auto h = rt->spawn([](std::shared_ptr<oneshot::Receiver<int>> rx) -> Task<Result<int, oneshot::RecvError>> {
    co_return co_await rx->recv();
  }(shared_rx));
  run(sleep(1ms));
  h.abort();
  EXPECT_TRUE(run(h.join()).error().is_cancelled());
  EXPECT_TRUE(tx.send(6));
  EXPECT_EQ(*shared_rx->try_recv(), 6);
}

}  // namespace oneshot_test
}  // namespace zor::rt
