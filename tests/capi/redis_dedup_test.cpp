// The dedup window through its C layer: first-seen eviction, capacity
// rules, UTF-8 refusal and the closed handle.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "zor/zor.h"

namespace redis_dedup_test {

TEST(RedisDedup, CapacityRules) {
  struct Case {
    uint64_t asked, got;
  } cases[] = {{0, 4096}, {1, 1}, {20'000'000, 16'777'216}, {16'777'216, 16'777'216}, {5, 5}};
  for (const auto& c : cases) {
    DedupHandle* h = zor_redis_dedup_new(c.asked);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(zor_redis_dedup_capacity(h), c.got) << c.asked;
    zor_redis_dedup_free(h);
  }
}

TEST(RedisDedup, EvictsInFirstSeenOrder) {
  DedupHandle* h = zor_redis_dedup_new(2);
  // c evicts a, the oldest, even though a was seen again after b.
  const char* ids[] = {"a", "b", "a", "c", "a"};
  const int want[] = {0, 0, 1, 0, 0};
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(zor_redis_dedup_is_duplicate(h, ids[i]), want[i]) << i;
  EXPECT_EQ(zor_redis_dedup_len(h), 2u);
  // The window now holds c, a: b was evicted by the second a.
  EXPECT_EQ(zor_redis_dedup_is_duplicate(h, "c"), 1);
  EXPECT_EQ(zor_redis_dedup_is_duplicate(h, "b"), 0);
  zor_redis_dedup_free(h);
}

TEST(RedisDedup, RefusedIdsAreNotRemembered) {
  DedupHandle* h = zor_redis_dedup_new(4);
  EXPECT_EQ(zor_redis_dedup_is_duplicate(h, nullptr), -1);
  EXPECT_EQ(zor_redis_dedup_is_duplicate(h, "\xC3\x28"), -2);
  EXPECT_EQ(zor_redis_dedup_len(h), 0u);
  EXPECT_EQ(zor_redis_dedup_is_duplicate(h, ""), 0);
  EXPECT_EQ(zor_redis_dedup_is_duplicate(h, ""), 1);
  zor_redis_dedup_free(h);
}

TEST(RedisDedup, EmptyAndClear) {
  DedupHandle* h = zor_redis_dedup_new(8);
  EXPECT_EQ(zor_redis_dedup_is_empty(h), 1);
  EXPECT_EQ(zor_redis_dedup_is_duplicate(h, "x"), 0);
  EXPECT_EQ(zor_redis_dedup_is_empty(h), 0);
  zor_redis_dedup_clear(h);
  EXPECT_EQ(zor_redis_dedup_is_empty(h), 1);
  EXPECT_EQ(zor_redis_dedup_capacity(h), 8u);
  EXPECT_EQ(zor_redis_dedup_is_duplicate(h, "x"), 0);
  zor_redis_dedup_free(h);
}

TEST(RedisDedup, ClosedAndNullHandles) {
  DedupHandle* h = zor_redis_dedup_new(8);
  ASSERT_EQ(zor_redis_dedup_is_duplicate(h, "x"), 0);
  zor_redis_dedup_free(h);
  for (DedupHandle* dead : {h, static_cast<DedupHandle*>(nullptr)}) {
    EXPECT_EQ(zor_redis_dedup_is_duplicate(dead, "x"), -1);
    EXPECT_EQ(zor_redis_dedup_len(dead), 0u);
    EXPECT_EQ(zor_redis_dedup_capacity(dead), 0u);
    EXPECT_EQ(zor_redis_dedup_is_empty(dead), -1);
    zor_redis_dedup_clear(dead);
    zor_redis_dedup_free(dead);
  }
}

TEST(RedisDedup, ConcurrentCallersSeeOneNewPerId) {
  DedupHandle* h = zor_redis_dedup_new(100'000);
  constexpr int kThreads = 4, kIds = 2000;
  std::atomic<int> fresh{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < kIds; ++i)
        if (zor_redis_dedup_is_duplicate(h, std::to_string(i).c_str()) == 0) fresh.fetch_add(1);
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(fresh.load(), kIds);
  EXPECT_EQ(zor_redis_dedup_len(h), static_cast<uint64_t>(kIds));
  zor_redis_dedup_free(h);
}

}  // namespace redis_dedup_test
