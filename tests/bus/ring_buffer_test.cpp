#include "bus/ring_buffer.h"

#include <gtest/gtest.h>

#include <limits>
#include <thread>

#include "base/hash.h"
#include "bus/shard_manager.h"
#include "bus/timestamp.h"

namespace zor::bus {
namespace ring_buffer_test {

RawEvent ev(const std::string& s) { return RawEvent::from_string(s); }

TEST(RawEventTest, HashIsXxh3OfPayload) {
  auto e = ev("{\"a\":1}");
  EXPECT_EQ(e.hash, xxh3_64(std::string_view("{\"a\":1}")));
  auto empty = RawEvent::from_bytes(Bytes());
  EXPECT_EQ(empty.hash, xxh3_64(std::string_view()));
}

TEST(RingBufferTest, CapacityRules) {
  EXPECT_EQ(RingBuffer::check_capacity(0).error(), "capacity must be a power of 2");
  EXPECT_EQ(RingBuffer::check_capacity(1000).error(), "capacity must be a power of 2");
  EXPECT_EQ(RingBuffer::check_capacity(1).error(), "capacity must be at least 2");
  EXPECT_TRUE(RingBuffer::check_capacity(2).has_value());
}

TEST(RingBufferTest, Capacity1024HoldsOneLess) {
  RingBuffer r(3, 1024, nullptr);
  for (int i = 0; i < 1023; ++i) ASSERT_TRUE(r.try_push(ev(std::to_string(i))).has_value()) << i;
  EXPECT_FALSE(r.try_push(ev("over")).has_value());
  EXPECT_EQ(r.stats()->events_ingested.load(), 1023u);
  EXPECT_EQ(r.stats()->events_dropped.load(), 1u);
  std::vector<BufferedEvent> out;
  EXPECT_EQ(r.pop_batch(out, 1), 1u);
  EXPECT_EQ(out[0].payload.to_string(), "0");
  EXPECT_EQ(out[0].shard_id, 3);
  EXPECT_TRUE(r.try_push(ev("again")).has_value());
  EXPECT_FALSE(r.try_push(ev("over")).has_value());
  EXPECT_EQ(r.len(), 1023u);
}

TEST(RingBufferTest, CapacityTwoHoldsOne) {
  RingBuffer r(0, 2, nullptr);
  EXPECT_TRUE(r.try_push(ev("a")).has_value());
  EXPECT_FALSE(r.try_push(ev("b")).has_value());
  EXPECT_EQ(r.len(), 1u);
}

TEST(RingBufferTest, PopKeepsOrderAcrossWrapAndGrowth) {
  // Interleaved pushes and pops move head and tail across many slot-storage
  // doublings and wrap-arounds; order and contents must survive.
  RingBuffer r(0, 16384, nullptr);
  std::vector<BufferedEvent> out;
  uint64_t next_push = 0, next_pop = 0;
  for (int round = 0; round < 50; ++round) {
    for (int i = 0; i < 70 + round * 13; ++i) ASSERT_TRUE(r.try_push(ev(std::to_string(next_push++))).has_value());
    out.clear();
    r.pop_batch(out, 40 + round * 7);
    for (const auto& e : out) ASSERT_EQ(e.payload.to_string(), std::to_string(next_pop++));
  }
  out.clear();
  EXPECT_EQ(r.pop_batch(out, 1'000'000), next_push - next_pop);
  for (const auto& e : out) ASSERT_EQ(e.payload.to_string(), std::to_string(next_pop++));
  EXPECT_EQ(r.len(), 0u);
  out.clear();
  EXPECT_EQ(r.pop_batch(out, 10), 0u);
  EXPECT_TRUE(out.empty());
}

TEST(RingBufferTest, HugeCapacityCostsNothingUntilUsed) {
  // A capacity of 2^62 slots must not be reserved up front.
  RingBuffer r(0, uint64_t{1} << 62, nullptr);
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(r.try_push(ev("x")).has_value());
  EXPECT_EQ(r.len(), 100u);
}

TEST(RingBufferTest, EvictOldestAndTimestamps) {
  RingBuffer r(0, 4, nullptr);
  const uint64_t t1 = *r.try_push(ev("a"));
  const uint64_t t2 = *r.try_push(ev("b"));
  EXPECT_GT(t2, t1);
  EXPECT_GE(t1, 1u);
  ASSERT_TRUE(r.try_push(ev("c")).has_value());
  const uint64_t before_refusal = r.timestamps().last();
  EXPECT_FALSE(r.try_push(ev("d")).has_value());
  EXPECT_GT(r.timestamps().last(), before_refusal);  // a refused push consumes a timestamp
  r.evict_oldest();
  EXPECT_EQ(r.stats()->events_dropped.load(), 1u);  // eviction itself changes no counter
  std::vector<BufferedEvent> out;
  r.pop_batch(out, 10);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].payload.to_string(), "b");
  r.evict_oldest();  // empty: no effect
  EXPECT_EQ(r.len(), 0u);
}

TEST(RingBufferTest, EvictAndPopReleasePayloads) {
  RingBuffer r(0, 8, nullptr);
  Bytes payload = Bytes::copy_from(std::string_view("shared"));
  r.try_push(RawEvent{payload, 1});
  r.try_push(RawEvent{payload, 1});
  EXPECT_EQ(payload.use_count(), 3);
  r.evict_oldest();
  EXPECT_EQ(payload.use_count(), 2);
  {
    std::vector<BufferedEvent> out;
    r.pop_batch(out, 1);
    EXPECT_EQ(payload.use_count(), 2);  // moved, not copied
  }
  EXPECT_EQ(payload.use_count(), 1);
}

TEST(ShardMetricsTest, LatencyAccumulatorSaturates) {
  ShardMetrics m(0, 1024);
  m.record_latency(10);
  m.record_latency(uint64_t{1} << 40);  // clamped to 2^32 - 1, sum saturates
  EXPECT_EQ(m.latency_samples(), 2u);
  EXPECT_EQ(m.latency_sum_nanos(), UINT32_MAX);
}

TEST(ShardMetricsTest, PushesCountedAndSampled) {
  auto m = std::make_shared<ShardMetrics>(0, 1024);
  RingBuffer r(0, 1024, m);
  for (int i = 0; i < 128; ++i) r.try_push(ev("x"));
  EXPECT_EQ(m->pushes.load(), 128u);
  EXPECT_EQ(m->window_pushes.load(), 128u);
  EXPECT_EQ(m->latency_samples(), 2u);  // pushes 64 and 128
  EXPECT_EQ(m->queue_depth.load(), 128u);
  std::vector<BufferedEvent> out;
  r.pop_batch(out, 28);
  EXPECT_EQ(m->queue_depth.load(), 100u);
}

// ---- timestamps ---------------------------------------------------------

TEST(TimestampGeneratorTest, FollowsClockOrLastPlusOne) {
  TimestampGenerator g;
  EXPECT_EQ(g.next_at_for_test(0), 1u);  // first value at least 1
  EXPECT_EQ(g.next_at_for_test(0), 2u);
  EXPECT_EQ(g.next_at_for_test(1), 3u);  // clock behind: consecutive integers
  EXPECT_EQ(g.next_at_for_test(1000), 1000u);  // clock ahead: the clock reading
  EXPECT_EQ(g.next_at_for_test(999), 1001u);
}

TEST(TimestampGeneratorTest, ConcurrentCallersGetDistinctIncreasingValues) {
  TimestampGenerator g;
  constexpr int kThreads = 4, kPer = 20000;
  std::vector<std::vector<uint64_t>> seen(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPer; ++i) seen[t].push_back(g.next());
    });
  for (auto& th : threads) th.join();
  std::vector<uint64_t> all;
  for (auto& v : seen) {
    for (size_t i = 1; i < v.size(); ++i) ASSERT_LT(v[i - 1], v[i]);
    all.insert(all.end(), v.begin(), v.end());
  }
  std::sort(all.begin(), all.end());
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
}

TEST(TimestampGeneratorDeathTest, Exhaustion) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        TimestampGenerator g;
        g.set_last_for_test(UINT64_MAX - 1);
        g.next_at_for_test(5);
      },
      "timestamp space exhausted: next value would be 2\\^64 - 1 \\(last_ts=18446744073709551614, now=5\\)");
  EXPECT_DEATH(
      {
        TimestampGenerator g;
        g.set_last_for_test(UINT64_MAX);
        g.next_at_for_test(5);
      },
      "timestamp space exhausted: last_ts is 2\\^64 - 1");
}

// ---- shard manager ------------------------------------------------------

TEST(ShardManagerTest, StaticRoutingByMulHigh) {
  auto m = ShardManager::new_static(4, 1024, BackpressureMode::drop_newest());
  EXPECT_EQ(m->route(0), 0);
  EXPECT_EQ(m->route(uint64_t{1} << 63), 2);
  EXPECT_EQ(m->route(UINT64_MAX), 3);
  EXPECT_EQ(m->position_of(3), std::optional<size_t>(3));
  EXPECT_EQ(m->position_of(4), std::nullopt);
  EXPECT_EQ(m->shard_ids(), (std::vector<uint16_t>{0, 1, 2, 3}));
  EXPECT_EQ(m->mapper(), nullptr);
  EXPECT_EQ(m->table()->stats.size(), 4u);

  // place() gives the same shard and its position in one step.
  const std::pair<uint64_t, uint16_t> cases[] = {{0, 0}, {uint64_t{1} << 62, 1}, {uint64_t{1} << 63, 2}, {UINT64_MAX, 3}};
  for (auto [hash, shard] : cases) {
    auto p = m->place(hash);
    ASSERT_TRUE(p.routable()) << hash;
    EXPECT_EQ(p.shard_id, shard) << hash;
    EXPECT_EQ(p.position, shard) << hash;
  }
  // No shards: nothing is routable.
  auto none = ShardManager::new_static(0, 1024, BackpressureMode::drop_newest());
  EXPECT_FALSE(none->place(12345).routable());
  EXPECT_EQ(none->position_of(none->route(12345)), std::nullopt);
}

TEST(ShardManagerTest, ScalingRaisesMaxShardsAndRoutesOverAllShards) {
  ScalingPolicy p;
  p.min_shards = 2;
  p.max_shards = 1;
  auto m = ShardManager::new_with_scaling(4, 1024, BackpressureMode::drop_oldest(), p);
  ASSERT_TRUE(m.has_value());
  const ShardMapper* mapper = (*m)->mapper();
  ASSERT_NE(mapper, nullptr);
  EXPECT_EQ(mapper->policy().max_shards, 4);
  EXPECT_EQ(mapper->routing_table(), (std::vector<uint16_t>{0, 1, 2, 3}));
  EXPECT_EQ((*m)->route(UINT64_MAX), 3);
  EXPECT_EQ((*m)->route(uint64_t{1} << 63), 2);
  EXPECT_NE((*m)->table()->shards[1]->locked([](RingBuffer& r) { return r.metrics(); }), nullptr);

  ScalingPolicy bad;
  bad.cooldown = Duration::zero();
  auto err = ShardManager::new_with_scaling(4, 1024, BackpressureMode::drop_oldest(), bad);
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(err.error().display(), "invalid configuration: cooldown must be > 0");
}

TEST(ShardMapperTest, RoutingTableKeepsLightestActiveShards) {
  std::vector<MappedShard> shards(4);
  for (uint16_t i = 0; i < 4; ++i) shards[i].id = i;
  shards[0].weight = 0.5;
  shards[1].weight = std::numeric_limits<double>::quiet_NaN();
  shards[2].weight = 0.55;
  shards[3].weight = 0.7;
  EXPECT_EQ(ShardMapper::build_routing_table(shards), (std::vector<uint16_t>{0, 2}));
  EXPECT_TRUE(ShardMapper::build_routing_table({}).empty());
}

TEST(ShardManagerTest, AllEmpty) {
  auto m = ShardManager::new_static(3, 1024, BackpressureMode::drop_newest());
  EXPECT_TRUE(m->all_empty());
  m->table()->shards[2]->locked([](RingBuffer& r) { (void)r.try_push(RawEvent::from_string("x")); });
  EXPECT_FALSE(m->all_empty());
}

}  // namespace ring_buffer_test
}  // namespace zor::bus
