#include "net/fair_scheduler.h"

#include <gtest/gtest.h>

#include <map>

#include "net_test_util.h"

namespace zor::net {
namespace fair_scheduler_test {

using namespace zor::net::testing;

ScheduledPacket packet(uint64_t stream, bool priority = false, uint8_t tag = 0) {
  return ScheduledPacket{Bytes::copy_from(std::vector<uint8_t>{tag}), stream, PeerAddr::udp(loopback(1)), priority};
}

TEST(FairScheduler, WeightsSetEachStreamsShareOfARound) {
  FairScheduler s(ROUTER_QUANTUM, ROUTER_QUEUE_CAPACITY);
  s.register_stream(1, 1);
  s.register_stream(2, 3);
  for (int i = 0; i < 500; ++i) {
    ASSERT_TRUE(s.enqueue(packet(1)));
    ASSERT_TRUE(s.enqueue(packet(2)));
  }
  // Three full rounds of 16 + 48 packets while both queues stay non-empty.
  for (int round = 0; round < 3; ++round) {
    std::map<uint64_t, int> got;
    for (int i = 0; i < 64; ++i) {
      auto p = s.dequeue();
      ASSERT_TRUE(p);
      ++got[p->stream_id];
    }
    EXPECT_EQ(got[1], 16) << "round " << round;
    EXPECT_EQ(got[2], 48) << "round " << round;
  }
  EXPECT_EQ(s.pending(), 1000u - 192u);
}

TEST(FairScheduler, ThePriorityLaneGoesFirst) {
  FairScheduler s(ROUTER_QUANTUM, ROUTER_QUEUE_CAPACITY);
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(s.enqueue(packet(uint64_t(i % 7))));
  ASSERT_TRUE(s.enqueue(packet(99, true, 0xEE)));
  auto p = s.dequeue();
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->priority);
  EXPECT_EQ(p->payload[0], 0xEE);
  EXPECT_EQ(s.pending(), 1000u);
}

TEST(FairScheduler, RegisterStreamSetsTheWeightAndKeepsQueuedPackets) {
  FairScheduler s(ROUTER_QUANTUM, ROUTER_QUEUE_CAPACITY);
  s.register_stream(5, 0);
  EXPECT_EQ(s.stream_weight(5), 1u);
  const uint64_t v = s.list_version();
  ASSERT_TRUE(s.enqueue(packet(5)));
  s.register_stream(5, 5);
  EXPECT_EQ(s.stream_weight(5), 5u);
  EXPECT_EQ(s.list_version(), v);  // an existing stream does not rebuild the list
  EXPECT_TRUE(s.dequeue());
}

TEST(FairScheduler, AFullQueueRefusesAndCounts) {
  FairScheduler s(ROUTER_QUANTUM, ROUTER_QUEUE_CAPACITY);
  for (size_t i = 0; i < ROUTER_QUEUE_CAPACITY; ++i) ASSERT_TRUE(s.enqueue(packet(3)));
  EXPECT_FALSE(s.enqueue(packet(3)));
  EXPECT_EQ(s.dropped(), 1u);
  EXPECT_EQ(s.enqueued(), ROUTER_QUEUE_CAPACITY);
  // A capacity that is not a power of two is exact too.
  FairScheduler t(ROUTER_QUANTUM, 3);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(t.enqueue(packet(1, true)));
  EXPECT_FALSE(t.enqueue(packet(1, true)));
}

TEST(FairScheduler, IdleStreamsAreSweptOnEvery1024thDequeue) {
  FairScheduler s(ROUTER_QUANTUM, ROUTER_QUEUE_CAPACITY);
  s.register_stream(1, 4);
  s.register_stream(2, 4);
  ASSERT_TRUE(s.enqueue(packet(1)));
  EXPECT_TRUE(s.dequeue());  // call 1
  for (int i = 2; i < 1024; ++i) EXPECT_FALSE(s.dequeue());
  EXPECT_EQ(s.stream_count(), 2u);
  EXPECT_FALSE(s.dequeue());  // call 1024 sweeps
  EXPECT_EQ(s.stream_count(), 0u);
  EXPECT_TRUE(s.stream_list().empty());
  ASSERT_TRUE(s.enqueue(packet(1)));
  EXPECT_EQ(s.stream_weight(1), 1u);  // recreated with weight 1
}

TEST(FairScheduler, ASignalGivenBeforeTheWaitIsKept) {
  auto rt = rt::Runtime::create(rt::RuntimeOptions{.worker_threads = 1});
  FairScheduler s(ROUTER_QUANTUM, ROUTER_QUEUE_CAPACITY);
  ASSERT_TRUE(s.enqueue(packet(1)));
  ASSERT_TRUE(s.enqueue(packet(1)));  // at most one permit is stored
  auto first = rt->block_on(rt::timeout(kDeadline, s.wait_for_work()));
  EXPECT_TRUE(first);
  auto second = rt->block_on(rt::timeout(std::chrono::milliseconds(10), s.wait_for_work()));
  EXPECT_FALSE(second);
}

}  // namespace fair_scheduler_test
}  // namespace zor::net
