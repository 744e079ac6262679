// Watch streams over the task and memory stores.
#include <gtest/gtest.h>

#include "lanvik/memories.h"
#include "lanvik/support.h"
#include "lanvik/tasks.h"
#include "support/wait.h"

namespace zor::lanvik {
namespace watch_test {

using Ids = std::vector<uint64_t>;

Ids ids_of(const std::vector<Task>& l) {
  Ids out;
  for (const auto& t : l) out.push_back(t.id);
  return out;
}

class LanvikWatch : public ::testing::Test, public test::StoreFixture {
 protected:
  TasksAdapter a = *run(TasksAdapter::open(vopex, 0xAB, false, handle()));
  void settle(Result<uint64_t, LanvikError> s) {
    ASSERT_TRUE(s);
    ASSERT_TRUE(run(a.wait_for_seq(*s)));
  }
  std::optional<std::vector<Task>> next(TaskWatchStream& s) { return run(s.next()); }
  // Whether the stream has nothing new now; a quiet watch publishes nothing.
  bool quiet(TaskWatchStream& s) {
    auto t = rt::timeout(std::chrono::milliseconds(50), s.next());
    auto r = run(std::move(t));
    return !r;
  }
};

TEST_F(LanvikWatch, LimitedViewPublishesOnlyRealChanges) {
  for (uint64_t id : {3, 1, 2}) settle(a.create(id, "t", id));
  TasksFilter f;
  f.limit = 2;  // ordered by id when no order is named
  auto s = a.watch_tasks(f);
  EXPECT_EQ(ids_of(*next(s)), (Ids{1, 2}));
  settle(a.create(4, "t", 4));  // outside the view: nothing
  EXPECT_TRUE(quiet(s));
  settle(a.remove(1));
  EXPECT_EQ(ids_of(*next(s)), (Ids{2, 3}));
  settle(a.rename(2, "t", 50));  // same title, later now: a change
  auto l = *next(s);
  EXPECT_EQ(l[0].updated_ns, 50u);
}

TEST_F(LanvikWatch, SnapshotAndWatchSkipsOnlyAnEqualFirstList) {
  settle(a.create(1, "a", 1));
  TasksFilter f;
  f.status = TaskStatus::Pending;
  auto [snap, s] = a.snapshot_and_watch_tasks(f);
  EXPECT_EQ(ids_of(snap), (Ids{1}));
  EXPECT_TRUE(quiet(s));
  settle(a.rename(1, "b", 2));
  EXPECT_EQ((*next(s))[0].title, "b");
  settle(a.rename(1, "a", 1));  // back to the snapshot's value: still yielded
  EXPECT_EQ((*next(s))[0], snap[0]);
}

TEST_F(LanvikWatch, BurstsCoalesceAndTheLastListMatchesTheState) {
  auto s = a.watch_tasks({});
  EXPECT_TRUE(next(s)->empty());
  uint64_t last = 0;
  for (uint64_t i = 0; i < 10; ++i) last = *a.create(i, "t", i);
  settle(last);
  std::vector<Task> seen;
  ASSERT_TRUE(testing::wait_until([&] {
    auto t = rt::timeout(std::chrono::milliseconds(20), s.next());
    if (auto r = run(std::move(t)); r && *r) seen = **r;
    return seen.size() == 10;
  }));
  EXPECT_EQ(seen, a.list_tasks([] {
              TasksFilter f;
              f.order_by = OrderBy::IdAsc;
              return f;
            }()));
}

TEST_F(LanvikWatch, ClosingTheStoreEndsItsWatchesAfterTheirLastList) {
  auto s = a.watch_tasks({});
  EXPECT_TRUE(next(s)->empty());
  settle(a.create(1, "x", 1));
  a.close();
  // The list the watch had not yet delivered, then the end.
  auto last = next(s);
  ASSERT_TRUE(last);
  EXPECT_EQ(ids_of(*last), (Ids{1}));
  EXPECT_FALSE(next(s));
}

TEST_F(LanvikWatch, DroppingTheStreamEndsTheWatchTask) {
  std::weak_ptr<TasksCore> weak = a.core();
  {
    auto s = a.watch_tasks({});
    EXPECT_TRUE(next(s)->empty());
  }
  // The watch task held the core; once it ends only the handle does.
  ASSERT_TRUE(testing::wait_until([&] { return a.core().use_count() == 1; }));
  a = *run(TasksAdapter::open(vopex::Vopex(), 1, false, handle()));
  ASSERT_TRUE(testing::wait_until([&] { return weak.expired(); }));
}

TEST(LanvikMemoryWatch, YieldsSharedRecordsAndEndsWithTheStore) {
  test::StoreFixture fx;
  auto m = *fx.run(MemoriesAdapter::open(fx.vopex, 1, false, fx.handle()));
  auto s1 = m.store(1, "c", std::vector<std::string>{"t"}, "src", 1);
  ASSERT_TRUE(fx.run(m.wait_for_seq(*s1)));
  MemoriesFilter f;
  f.tag = "t";
  auto s = m.watch_memories(f);
  auto first = *fx.run(s.next());
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0], m.list_memories({})[0]);  // the same shared record
  (void)*m.set_pinned(1, true, 2);
  auto second = fx.run(s.next());
  ASSERT_TRUE(second);
  EXPECT_TRUE((*second)[0]->pinned);
  m.close();
  EXPECT_FALSE(fx.run(s.next()));
}

}  // namespace watch_test
}  // namespace zor::lanvik
