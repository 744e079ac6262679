#include "base/lru_cache.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zor {
namespace lru_cache_test {

std::vector<int> keys_by_recency(const LruCache<int, std::string>& c) {
  std::vector<int> out;
  c.for_each([&](const int& k, const std::string&) { out.push_back(k); });
  return out;
}

TEST(LruCache, EvictsLeastRecentlyUsed) {
  LruCache<int, std::string> c(3);
  c.put(1, "a");
  c.put(2, "b");
  c.put(3, "c");
  ASSERT_NE(c.get(1), nullptr);  // 1 becomes most recent
  EXPECT_EQ(*c.peek(2), "b");    // peek leaves 2 least recent
  EXPECT_EQ(keys_by_recency(c), (std::vector<int>{1, 3, 2}));

  auto evicted = c.push(4, "d");
  ASSERT_TRUE(evicted);
  EXPECT_EQ(evicted->first, 2);
  EXPECT_EQ(evicted->second, "b");
  EXPECT_FALSE(c.contains(2));
  EXPECT_EQ(c.put(5, "e"), std::nullopt);  // evicts 3 silently
  EXPECT_FALSE(c.contains(3));
  EXPECT_EQ(keys_by_recency(c), (std::vector<int>{5, 4, 1}));
  EXPECT_EQ(c.len(), 3u);
}

TEST(LruCache, ReplaceRemoveAndPop) {
  LruCache<int, std::string> c(2);
  c.put(1, "a");
  c.put(2, "b");
  EXPECT_EQ(c.put(1, "A"), std::optional<std::string>("a"));  // replaced, and now most recent
  EXPECT_EQ(keys_by_recency(c), (std::vector<int>{1, 2}));
  auto old = c.push(2, "B");
  ASSERT_TRUE(old);
  EXPECT_EQ(old->second, "b");
  EXPECT_EQ(c.len(), 2u);

  EXPECT_EQ(c.remove(1), std::optional<std::string>("A"));
  EXPECT_EQ(c.remove(1), std::nullopt);
  auto last = c.pop_lru();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->first, 2);
  EXPECT_TRUE(c.empty());
  EXPECT_FALSE(c.pop_lru());
  EXPECT_EQ(c.get(2), nullptr);
}

TEST(LruCache, ZeroCapacityStoresNothing) {
  LruCache<int, std::string> c(0);
  auto back = c.push(1, "a");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->second, "a");
  EXPECT_EQ(c.put(2, "b"), std::nullopt);
  EXPECT_TRUE(c.empty());
}

TEST(LruCache, StringKeysSurviveChurn) {
  LruCache<std::string, int> c(16);
  for (int i = 0; i < 1000; ++i) c.put("key-" + std::to_string(i), i);
  EXPECT_EQ(c.len(), 16u);
  for (int i = 984; i < 1000; ++i) ASSERT_EQ(*c.get("key-" + std::to_string(i)), i);
  EXPECT_EQ(c.get("key-983"), nullptr);
}

}  // namespace lru_cache_test
}  // namespace zor
