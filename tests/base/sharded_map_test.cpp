#include "base/sharded_map.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

namespace zor {
namespace sharded_map_test {

TEST(ShardedMap, ShardCounts) {
  using M = ShardedMap<int, int>;
  struct Case {
    size_t cpus, shards;
  } cases[] = {{0, 4}, {1, 4}, {2, 8}, {3, 16}, {4, 16}, {6, 32}, {64, 256}};
  for (const auto& c : cases) EXPECT_EQ(M::shards_for(c.cpus), c.shards) << c.cpus;
  EXPECT_EQ(M(5).shard_count(), 8u);
  EXPECT_EQ(M(0).shard_count(), 1u);
}

TEST(ShardedMap, KeyedOperations) {
  ShardedMap<std::string, int> m(8);
  EXPECT_EQ(m.insert("a", 1), std::nullopt);
  EXPECT_EQ(m.insert("a", 2), std::optional<int>(1));
  EXPECT_EQ(m.get("a"), std::optional<int>(2));
  EXPECT_TRUE(m.contains("a"));
  EXPECT_EQ(m.get("zz"), std::nullopt);

  EXPECT_EQ(m.read("a", [](const int& v) { return v * 10; }), std::optional<int>(20));
  EXPECT_EQ(m.read("zz", [](const int& v) { return v; }), std::nullopt);
  EXPECT_TRUE(m.write("a", [](int& v) { v += 5; }));
  EXPECT_FALSE(m.write("zz", [](int& v) { v += 5; }));
  EXPECT_EQ(m.get("a"), std::optional<int>(7));

  EXPECT_EQ(m.remove_if("a", [](const int& v) { return v > 100; }), std::nullopt);
  EXPECT_EQ(m.remove_if("a", [](const int& v) { return v == 7; }), std::optional<int>(7));
  EXPECT_FALSE(m.contains("a"));
  m.insert("b", 3);
  EXPECT_EQ(m.remove("b"), std::optional<int>(3));
  EXPECT_EQ(m.remove("b"), std::nullopt);
  EXPECT_TRUE(m.empty());
}

TEST(ShardedMap, EntryInsertsUpdatesAndRemoves) {
  ShardedMap<int, std::string> m(4);
  // Absent: insert through the entry.
  const size_t len = m.entry(1, [](auto& e) {
    EXPECT_FALSE(e.occupied());
    return e.or_insert_with([] { return std::string("x"); }).size();
  });
  EXPECT_EQ(len, 1u);
  // Present: update in place, or_insert_with does not run make().
  m.entry(1, [](auto& e) {
    ASSERT_TRUE(e.occupied());
    e.or_insert_with([]() -> std::string { ADD_FAILURE() << "made twice"; return ""; }) += "y";
  });
  EXPECT_EQ(m.get(1), std::optional<std::string>("xy"));
  m.entry(1, [](auto& e) { e.insert("z"); });
  EXPECT_EQ(m.get(1), std::optional<std::string>("z"));
  auto removed = m.entry(1, [](auto& e) { return e.remove(); });
  EXPECT_EQ(removed, std::optional<std::string>("z"));
  EXPECT_EQ(m.len(), 0u);
}

TEST(ShardedMap, WholeMapWalks) {
  ShardedMap<int, int> m(4);
  for (int i = 0; i < 1000; ++i) m.insert(i, i * i);
  EXPECT_EQ(m.len(), 1000u);

  std::map<int, int> seen;
  m.for_each([&](const int& k, const int& v) { seen[k] = v; });
  ASSERT_EQ(seen.size(), 1000u);
  EXPECT_EQ(seen[31], 961);

  m.retain([](const int& k, int& v) {
    v += 1;
    return k % 2 == 0;
  });
  EXPECT_EQ(m.len(), 500u);
  EXPECT_EQ(m.get(10), std::optional<int>(101));
  EXPECT_FALSE(m.contains(11));
  m.clear();
  EXPECT_TRUE(m.empty());
}

// Concurrent read-modify-write through entry() never loses an update.
TEST(ShardedMap, ConcurrentUpdatesAreNotLost) {
  constexpr int kThreads = 4, kRounds = 20'000, kKeys = 64;
  ShardedMap<int, long> m(4);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        const int key = (i * 7 + t) % kKeys;
        m.entry(key, [](auto& e) { ++e.or_insert_with([] { return 0L; }); });
        (void)m.read(key, [](const long& v) { return v; });
      }
    });
  }
  for (auto& th : threads) th.join();
  long total = 0;
  m.for_each([&](const int&, const long& v) { total += v; });
  EXPECT_EQ(total, static_cast<long>(kThreads) * kRounds);
  EXPECT_EQ(m.len(), static_cast<size_t>(kKeys));
}

}  // namespace sharded_map_test
}  // namespace zor
