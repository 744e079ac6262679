// The memory store's fold rules, shared records and filters.
#include <gtest/gtest.h>

#include "lanvik/memories.h"
#include "lanvik/support.h"
#include "support/wait.h"

#include <atomic>
#include <thread>

namespace zor::lanvik {
namespace memories_test {

using Tags = std::vector<std::string>;

class LanvikMemories : public ::testing::Test, public test::StoreFixture {
 protected:
  MemoriesAdapter a = *run(MemoriesAdapter::open(vopex, 0xAB, false, handle()));
  void settle(uint64_t s) { ASSERT_TRUE(run(a.wait_for_seq(s))); }
  MemoryRef get(uint64_t id) {
    MemoriesFilter f;
    f.ids.emplace();
    f.ids->insert(id);
    auto l = a.list_memories(f);
    return l.empty() ? nullptr : l.front();
  }
};

TEST_F(LanvikMemories, FoldRules) {
  const Tags ab{"a", "b"};
  ASSERT_TRUE(a.store(1, "first", ab, "cli", 10));
  ASSERT_TRUE(a.set_pinned(1, true, 11));
  ASSERT_TRUE(a.set_pinned(1, true, 12));  // pinned again: updated_ns moves
  settle(*a.store(1, "second", Tags{"x"}, "api", 13));
  EXPECT_EQ(*get(1), (Memory{1, "second", {"x"}, "api", 10, 13, true}));
  settle(*a.retag(1, Tags{"b", "a", "b"}, 14));
  EXPECT_EQ(get(1)->tags, (Tags{"b", "a", "b"}));
  settle(*a.retag(1, Tags{}, 15));
  EXPECT_TRUE(get(1)->tags.empty());
  ASSERT_TRUE(a.retag(7, ab, 1));
  ASSERT_TRUE(a.set_pinned(7, true, 1));
  ASSERT_TRUE(a.remove(1));
  ASSERT_TRUE(a.set_pinned(1, true, 20));
  EXPECT_FALSE(get(7));
  settle(*a.store(1, "fresh", {}, "", 21));
  EXPECT_EQ(*get(1), (Memory{1, "fresh", {}, "", 21, 21, false}));
  EXPECT_EQ(a.count(), 1u);
}

TEST_F(LanvikMemories, HandedOutRecordsKeepTheirValues) {
  settle(*a.store(1, "old", {}, "", 1));
  MemoryRef held = get(1);
  settle(*a.store(1, "new", {}, "", 2));
  EXPECT_EQ(held->content, "old");
  EXPECT_EQ(get(1)->content, "new");
}

TEST_F(LanvikMemories, ReadersNeverSeeARecordChangeUnderThem) {
  std::atomic<bool> done{false};
  std::atomic<uint64_t> checked{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 2; ++r) {
    readers.emplace_back([&] {
      while (!done.load()) {
        for (const MemoryRef& m : a.list_memories({})) {
          // Every write sets content "v<now>" and updated_ns = now together.
          ASSERT_EQ(m->content, "v" + std::to_string(m->updated_ns));
          checked.fetch_add(1);
        }
      }
    });
  }
  uint64_t last = 0;
  for (uint64_t now = 1; now <= 3000; ++now) last = *a.store(now % 3, "v" + std::to_string(now), {}, "", now);
  settle(last);
  ASSERT_TRUE(testing::wait_until([&] { return checked.load() > 100; }));
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(a.count(), 3u);
}

TEST_F(LanvikMemories, FilterCriteria) {
  ASSERT_TRUE(a.store(1, "Weekly REPORT", Tags{"b", "a"}, "cli", 5));
  ASSERT_TRUE(a.store(2, "Straße", {}, "CLI", 6));
  settle(*a.store(3, "STRASSE", Tags{"x"}, "cli", 7));
  auto ids = [&](const MemoriesFilter& f) {
    std::vector<uint64_t> out;
    for (auto& m : a.list_memories(f)) out.push_back(m->id);
    std::sort(out.begin(), out.end());
    return out;
  };
  MemoriesFilter f;
  f.tag = "a";
  EXPECT_EQ(ids(f), (std::vector<uint64_t>{1}));
  f = {};
  f.any_tag = Tags{"x", "a"};
  EXPECT_EQ(ids(f), (std::vector<uint64_t>{1, 3}));
  f = {};
  f.all_tags = Tags{"a", "x"};
  EXPECT_TRUE(ids(f).empty());
  f = {};
  f.any_tag = Tags{};
  f.all_tags = Tags{};
  EXPECT_EQ(ids(f), (std::vector<uint64_t>{1, 2, 3}));
  f = {};
  f.source = "cli";
  EXPECT_EQ(ids(f), (std::vector<uint64_t>{1, 3}));
  f = {};
  f.content_contains.emplace("report");
  EXPECT_EQ(ids(f), (std::vector<uint64_t>{1}));
  f = {};
  f.content_contains.emplace("STRAẞE");  // lowered to "straße": not ASCII
  EXPECT_FALSE(f.content_contains->is_ascii());
  EXPECT_EQ(ids(f), (std::vector<uint64_t>{2}));
  f = {};
  f.created_after_ns = 6;
  f.created_before_ns = 6;
  EXPECT_EQ(ids(f), (std::vector<uint64_t>{2}));
  f = {};
  f.order_by = OrderBy::CreatedDesc;
  f.limit = 2;
  auto l = a.list_memories(f);
  ASSERT_EQ(l.size(), 2u);
  EXPECT_EQ(l[0]->id, 3u);
  EXPECT_EQ(l[1]->id, 2u);
  f.limit = 0;
  EXPECT_TRUE(a.list_memories(f).empty());
}

}  // namespace memories_test
}  // namespace zor::lanvik
