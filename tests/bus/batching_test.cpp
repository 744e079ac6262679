#include <gtest/gtest.h>

#include "bus/batch_worker.h"

namespace zor::bus {
namespace batching_test {

using namespace std::chrono_literals;

// Instants far from the clock's origin, so the velocity window can reach back.
const Instant kT0 = Instant() + std::chrono::hours(1);

Chunk chunk_of(size_t n, uint16_t shard = 0) {
  Chunk c;
  for (size_t i = 0; i < n; ++i) c.push_back(BufferedEvent{Bytes::copy_from(std::string_view("e")), i + 1, shard});
  return c;
}

// Feeds `per_second` events per second in chunks every millisecond for 3 s.
AdaptiveBatcher settle(uint64_t per_second, uint64_t min_size, uint64_t max_size) {
  AdaptiveBatcher b(min_size, max_size, Duration::from_millis(100), kT0);
  Instant now = kT0;
  for (int ms = 1; ms <= 3000; ++ms) {
    now = kT0 + std::chrono::milliseconds(ms);
    b.add(per_second / 1000);
    b.step(now);
  }
  return b;
}

TEST(AdaptiveBatcherTest, TendsToFiveMillisecondsOfArrivals) {
  EXPECT_EQ(settle(1000, 1, 10000).target(), 5u);  // 1000/s -> 5
  EXPECT_EQ(settle(1000, 100, 10000).target(), 100u);  // clamped to min_size
  EXPECT_EQ(settle(1000, 100, 10000).current_batch_size(), 100u);
  auto fast = settle(2'000'000, 1, 10000);
  EXPECT_EQ(fast.target(), 10000u);
  // Smoothing with truncating division approaches the target from below.
  EXPECT_GE(fast.current_batch_size(), 9990u);
  EXPECT_LE(fast.current_batch_size(), 10000u);
  auto mid = settle(400'000, 1, 10000);
  EXPECT_EQ(mid.target(), 2000u);
  EXPECT_GE(mid.current_batch_size(), 1990u);
  EXPECT_LE(mid.current_batch_size(), 2000u);
}

TEST(AdaptiveBatcherTest, LoneSampleAfterSilenceTargetsMinSize) {
  AdaptiveBatcher b(7, 1000, Duration::from_millis(100), kT0);
  b.add(500);
  b.step(kT0 + 1ms);
  b.add(500);
  b.step(kT0 + 2ms);
  EXPECT_EQ(b.history_len(), 2u);
  b.add(10);
  b.step(kT0 + 500ms);  // everything older than the window is gone
  EXPECT_EQ(b.history_len(), 1u);
  EXPECT_EQ(b.target(), 7u);
  EXPECT_EQ(b.total(), 1010u);
}

TEST(AdaptiveBatcherTest, HistoryIsBounded) {
  AdaptiveBatcher b(1, 10, Duration::from_secs(100), kT0);
  for (int i = 0; i < 5000; ++i) {
    b.add(1);
    b.step(kT0 + std::chrono::microseconds(i));
  }
  EXPECT_EQ(b.history_len(), AdaptiveBatcher::kMaxHistory);
}

TEST(AdaptiveBatcherTest, AdjustsAtMostEveryTenMilliseconds) {
  AdaptiveBatcher b(1, 10000, Duration::from_millis(100), kT0);
  b.add(10000);
  b.step(kT0 + 5ms);
  b.add(10000);
  b.step(kT0 + 10ms);  // exactly 10 ms: not strictly more
  EXPECT_EQ(b.current_batch_size(), 1u);
  b.add(10000);
  b.step(kT0 + 11ms);
  EXPECT_GT(b.current_batch_size(), 1u);
}

TEST(RetryBackoffTest, RangesAndDeterminism) {
  const uint64_t bases[] = {100, 200, 400, 800, 1600, 3200, 3200};
  for (uint16_t shard : {0, 1, 7, 65535}) {
    for (uint32_t a = 0; a <= 6; ++a) {
      const Duration d = retry_backoff(shard, a);
      const uint64_t ms = d.as_millis_saturating();
      EXPECT_GE(ms * 4, bases[a] * 3) << shard << "/" << a;
      EXPECT_LT(ms * 4, bases[a] * 5) << shard << "/" << a;
      EXPECT_EQ(d, retry_backoff(shard, a));
    }
  }
  // The jitter depends on the shard.
  bool differs = false;
  for (uint16_t s = 1; s < 20; ++s) differs |= retry_backoff(s, 0) != retry_backoff(0, 0);
  EXPECT_TRUE(differs);
}

BatchConfig fixed(uint64_t max_size, Duration delay = Duration::from_millis(10)) {
  BatchConfig c;
  c.min_size = 1;
  c.max_size = max_size;
  c.adaptive = false;
  c.max_delay = delay;
  return c;
}

TEST(BatchCollectorTest, ClosesAtMaxSizeWithoutAdaptive) {
  auto seq = std::make_shared<std::atomic<uint64_t>>(0);
  BatchCollector c(fixed(10), 3, 42, seq, kT0);
  std::vector<size_t> closed;
  for (int i = 0; i < 35; ++i) {
    if (c.add_chunk(chunk_of(1, 3), kT0 + std::chrono::microseconds(i))) closed.push_back(c.close()->events.size());
  }
  EXPECT_EQ(closed, (std::vector<size_t>{10, 10, 10}));
  EXPECT_EQ(c.pending(), 5u);
  EXPECT_EQ(seq->load(), 30u);
}

TEST(BatchCollectorTest, BigChunkClosesOneBigBatch) {
  BatchCollector c(fixed(10), 0, 1, nullptr, kT0);
  EXPECT_TRUE(c.add_chunk(chunk_of(1000), kT0));
  EXPECT_EQ(c.close()->events.size(), 1000u);
  EXPECT_TRUE(c.empty());
}

// A batch's storage serves a later batch only once every holder (worker and
// adapter) has released it; a batch still held keeps its events intact.
TEST(BatchCollectorTest, ReusesBatchStorageOnlyAfterRelease) {
  BatchCollector c(fixed(4), 0, 1, nullptr, kT0);
  auto fill = [&](size_t chunks) {
    for (size_t i = 0; i < chunks; ++i) {
      Chunk one;
      one.push_back(BufferedEvent{Bytes::copy_from(std::string_view("e")), i, 0});
      c.add_chunk(std::move(one), kT0);
    }
    return c.close();
  };
  auto first = fill(4);
  const auto* first_storage = first->events.data();
  auto held = first;  // the adapter still holds it
  first.reset();
  auto second = fill(4);
  EXPECT_NE(second->events.data(), first_storage);
  ASSERT_EQ(held->events.size(), 4u);
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(held->events[i].insertion_ts, i);

  held.reset();  // released: the next batch after that may fill its storage
  auto third = fill(3);
  EXPECT_EQ(third->events.data(), first_storage);
  ASSERT_EQ(third->events.size(), 3u);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(third->events[i].insertion_ts, i);
}

TEST(BatchCollectorTest, DueOnlyAfterMaxDelay) {
  BatchCollector c(fixed(100, Duration::from_millis(10)), 0, 1, nullptr, kT0);
  EXPECT_EQ(c.wake_at(kT0), kT0 + 10ms);  // idle: one max_delay ahead
  EXPECT_FALSE(c.add_chunk(chunk_of(1), kT0));
  EXPECT_EQ(c.wake_at(kT0 + 3ms), kT0 + 10ms);
  EXPECT_FALSE(c.due(kT0 + 9ms));
  EXPECT_TRUE(c.due(kT0 + 10ms));
  EXPECT_FALSE(c.add_chunk(Chunk{}, kT0 + 9ms));
  EXPECT_TRUE(c.add_chunk(Chunk{}, kT0 + 10ms));
  EXPECT_EQ(c.wake_at(kT0 + 20ms), kT0 + 20ms);  // overdue: now
}

TEST(BatchCollectorTest, SequenceRangesAndStamps) {
  auto seq = std::make_shared<std::atomic<uint64_t>>(0);
  BatchCollector c(fixed(5), 9, 0, seq, kT0);  // nonce 0 is stamped as 1
  c.add_chunk(chunk_of(3, 9), kT0);
  auto b1 = c.close();
  c.add_chunk(chunk_of(4, 9), kT0);
  auto b2 = c.close();
  EXPECT_EQ(b1->sequence_start, 0u);
  EXPECT_EQ(b2->sequence_start, 3u);
  EXPECT_EQ(c.next_sequence(), 7u);
  EXPECT_EQ(seq->load(), 7u);
  EXPECT_EQ(b1->producer_nonce, 1u);
  EXPECT_EQ(b2->shard_id, 9);
}

TEST(BatchCollectorTest, HugeMaxDelayNeverOverflows) {
  BatchConfig cfg = fixed(10, Duration::max());
  BatchCollector c(cfg, 0, 1, nullptr, kT0);
  EXPECT_EQ(c.wake_at(kT0), Instant::max());
  c.add_chunk(chunk_of(1), kT0);
  EXPECT_FALSE(c.due(kT0 + std::chrono::hours(1000)));
}

TEST(BatchCollectorTest, AdaptiveThresholdStartsAtMinSize) {
  BatchConfig cfg;
  cfg.min_size = 4;
  cfg.max_size = 100;
  BatchCollector c(cfg, 0, 1, nullptr, kT0);
  EXPECT_FALSE(c.add_chunk(chunk_of(3), kT0));
  EXPECT_TRUE(c.add_chunk(chunk_of(1), kT0));
}

}  // namespace batching_test
}  // namespace zor::bus
