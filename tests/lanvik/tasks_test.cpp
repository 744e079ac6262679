// The task store over a real runtime and a heap Vopex channel: fold rules,
// the origin counter, waits and the core's life.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "channel/name.h"
#include "lanvik/event_meta.h"
#include "lanvik/support.h"
#include "lanvik/tasks.h"
#include "support/wait.h"

namespace zor::lanvik {
namespace tasks_test {

using test::StoreFixture;

class LanvikTasks : public ::testing::Test, public StoreFixture {
 protected:
  TasksAdapter open(uint64_t origin = 0xAB) {
    auto r = run(TasksAdapter::open(vopex, origin, false, handle()));
    EXPECT_TRUE(r) << r.error().display();
    return std::move(*r);
  }
  void settle(const TasksAdapter& a, uint64_t seq) { ASSERT_TRUE(run(a.wait_for_seq(seq))); }
  // Appends a raw payload to the store's channel, as a foreign writer would.
  uint64_t append_raw(std::span<const uint8_t> payload) {
    auto f = vopex.open_file(*channel::ChannelName::make("lanvik/tasks"), {});
    return *(*f)->append(payload);
  }
  // Through the ids criterion; the point lookup must agree.
  std::optional<Task> get(const TasksAdapter& a, uint64_t id) {
    TasksFilter f;
    f.ids.emplace();
    f.ids->insert(id);
    auto l = a.list_tasks(f);
    EXPECT_EQ(a.get(id), l.empty() ? std::nullopt : std::optional<Task>(l.front()));
    if (l.empty()) return std::nullopt;
    return l.front();
  }
};

TEST_F(LanvikTasks, FoldRules) {
  auto a = open();
  ASSERT_TRUE(a.create(1, "one", 10));
  ASSERT_TRUE(a.create(2, "two", 11));
  ASSERT_TRUE(a.rename(1, "uno", 12));
  ASSERT_TRUE(a.complete(1, 13));
  ASSERT_TRUE(a.complete(1, 14));  // completing again moves updated_ns
  ASSERT_TRUE(a.rename(9, "ghost", 15));
  ASSERT_TRUE(a.complete(9, 15));
  ASSERT_TRUE(a.remove(2));
  ASSERT_TRUE(a.rename(2, "gone", 16));  // no tombstone: nothing happens
  ASSERT_TRUE(a.create(3, "", 17));
  auto last = a.create(3, "again", 18);  // a create replaces the entry whole
  ASSERT_TRUE(last);
  settle(a, *last);
  EXPECT_EQ(a.count(), 2u);
  EXPECT_EQ(get(a, 1), (Task{1, "uno", TaskStatus::Completed, 10, 14}));
  EXPECT_EQ(get(a, 3), (Task{3, "again", TaskStatus::Pending, 18, 18}));
  EXPECT_FALSE(get(a, 2));
  EXPECT_FALSE(get(a, 9));
  EXPECT_EQ(a.core()->counters().fold_errors, 0u);
}

TEST_F(LanvikTasks, CountAfterDuplicateCreatesAndADelete) {
  auto a = open();
  ASSERT_TRUE(a.create(1, "a", 1));
  ASSERT_TRUE(a.create(2, "b", 1));
  ASSERT_TRUE(a.create(2, "b", 2));
  settle(a, *a.remove(1));
  EXPECT_EQ(a.count(), 1u);
}

TEST_F(LanvikTasks, ForeignAndDamagedEntriesAreSkippedAndCounted) {
  auto a = open(0xAB);
  const uint64_t first = *a.create(1, "kept", 1);
  // Another origin's event applies like ours; an unknown kind is applied as
  // nothing; a v1 checksum is accepted; extra body bytes are ignored.
  std::vector<uint8_t> other;
  begin_event(other, 1, 0xCD, 0);
  other.insert(other.end(), {2, 1, 'x', 5, 0xEE});
  seal_event(other);
  append_raw(other);
  std::vector<uint8_t> unknown;
  begin_event(unknown, 9, 0xAB, 50);
  seal_event(unknown);
  append_raw(unknown);
  std::vector<uint8_t> v1;
  begin_event(v1, 1, 0xEF, 0);
  v1.insert(v1.end(), {3, 1, 'y', 6});
  const uint32_t c1 = checksum_v1(std::span<const uint8_t>(v1).subspan(24));
  std::memcpy(v1.data() + 20, &c1, 4);
  append_raw(v1);
  const uint8_t junk[5] = {1, 2, 3, 4, 5};
  const uint64_t k = append_raw(junk);
  settle(a, k);
  // The own-origin unknown kind with header seq 50 raised the counter.
  EXPECT_EQ(a.core()->next_origin_seq(), 51u);
  const uint64_t after = *a.create(4, "after", 9);
  settle(a, after);
  EXPECT_EQ(a.count(), 4u);
  EXPECT_EQ(get(a, 2), (Task{2, "x", TaskStatus::Pending, 5, 5}));
  EXPECT_EQ(get(a, 3), (Task{3, "y", TaskStatus::Pending, 6, 6}));
  EXPECT_EQ(a.core()->counters().fold_errors, 1u);
  EXPECT_EQ(a.core()->applied_seq(), after);
  EXPECT_EQ(a.core()->folded_through(), k - 1);
  EXPECT_GT(k, first);
  EXPECT_EQ(a.core()->next_origin_seq(), 52u);
  EXPECT_TRUE(run(a.wait_for_seq(k)));
  auto t = run(a.wait_for_token(WriteToken{0xAB, k}, Duration::from_millis(20)));
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().kind, TokenWaitError::Kind::TimedOut);
  EXPECT_TRUE(run(a.wait_for_token(WriteToken{0xAB, k - 1}, Duration::from_millis(20))));
}

TEST_F(LanvikTasks, ReopenContinuesTheOriginsNumbering) {
  {
    auto a = open(0xAB);
    uint64_t s = 0;
    for (int i = 0; i < 10; ++i) s = *a.create(i, "t", 1);
    auto b = open(0xCD);  // another origin in the same channel
    s = *b.create(100, "other", 1);
    settle(a, s);
    EXPECT_EQ(a.core()->next_origin_seq(), 10u);
    a.close();
    b.close();
  }
  auto again = open(0xAB);
  EXPECT_EQ(again.core()->next_origin_seq(), 10u);
  auto other = open(0x77);
  EXPECT_EQ(other.core()->next_origin_seq(), 0u);
  EXPECT_EQ(again.count(), 11u);
}

TEST_F(LanvikTasks, CloseRefusesWritesAndEndsTheFold) {
  auto a = open();
  const uint64_t s = *a.create(1, "a", 1);
  settle(a, s);
  const uint64_t before = a.core()->next_origin_seq();
  a.close();
  a.close();
  auto w = a.create(2, "b", 1);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().display(), "adapter closed");
  EXPECT_EQ(a.core()->next_origin_seq(), before + 1);
  ASSERT_TRUE(testing::wait_until([&] { return !a.is_running(); }));
  auto late = run(a.wait_for_seq(s + 5));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().applied, s);
  auto tok = run(a.wait_for_token(WriteToken{0xAB, s + 5}, Duration::from_secs(5)));
  ASSERT_FALSE(tok);
  EXPECT_EQ(tok.error().display(), "fold task stopped before reaching token seq (applied through 0)");
  EXPECT_EQ(a.count(), 1u);  // the state stays readable
}

TEST_F(LanvikTasks, WaitQueueAdmitsOneThousandTwentyFourTokenWaits) {
  auto a = open();
  const uint64_t far = 1'000'000;
  std::vector<rt::JoinHandle<Result<void, TokenWaitError>>> waits;
  for (int i = 0; i < 1024; ++i) waits.push_back(runtime->spawn(a.wait_for_token(WriteToken{0xAB, far}, Duration::from_secs(60))));
  ASSERT_TRUE(testing::wait_until([&] { return a.core()->counters().token_waits == 1024; }));
  auto refused = run(a.wait_for_token(WriteToken{0xAB, 0}, Duration::from_secs(1)));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "read-your-writes wait-queue saturated; retry later");
  // The poll takes no place in the queue.
  auto polled = run(a.wait_for_token(WriteToken{0xAB, 0}, Duration{}));
  ASSERT_FALSE(polled);
  EXPECT_EQ(polled.error().kind, TokenWaitError::Kind::TimedOut);
  auto wrong = run(a.wait_for_token(WriteToken{0xCD, 0}, Duration{}));
  EXPECT_EQ(wrong.error().kind, TokenWaitError::Kind::WrongOrigin);
  const auto c = a.core()->counters();
  EXPECT_EQ(c.token_saturated, 1u);
  EXPECT_EQ(c.token_wrong_origin, 1u);
  EXPECT_EQ(c.token_waits, 1024u);
  // One ends (abandoned): a new wait is admitted.
  waits.back().abort();
  waits.pop_back();
  const uint64_t s = *a.create(1, "x", 1);
  ASSERT_TRUE(testing::wait_until([&] {
    return static_cast<bool>(run(a.wait_for_token(WriteToken{0xAB, s}, Duration::from_secs(5))));
  }));
  a.close();  // the rest end with FoldEnded
  for (auto& w : waits) {
    auto r = run(w.join());
    ASSERT_TRUE(r);
    ASSERT_FALSE(*r);
    EXPECT_EQ(r->error().kind, TokenWaitError::Kind::FoldEnded);
  }
}

TEST_F(LanvikTasks, DroppingEveryHandleEndsTheFold) {
  std::optional<rt::broadcast::Receiver<uint64_t>> rx;
  std::weak_ptr<TasksCore> weak;
  {
    auto a = open();
    rx.emplace(a.core()->applied_seqs());
    weak = a.core();
    settle(a, *a.create(1, "x", 1));
  }
  ASSERT_TRUE(testing::wait_until([&] { return weak.expired(); }));
  // The fold owns the broadcast's only sender: its end closes it.
  auto first = run(rx->recv());
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, 0u);
  auto end = run(rx->recv());
  ASSERT_FALSE(end);
  EXPECT_FALSE(end.error().is_lagged());
}

TEST_F(LanvikTasks, ARetentionGapDoesNotFreezeReadYourWrites) {
  vopex::VopexFileConfig c;
  c.retention_max_events = 10;
  auto file = *vopex.open_file(*channel::ChannelName::make("lanvik/tasks"), c);  // its options stay
  uint64_t last = 0;
  {
    auto writer = open(0xAB);
    for (uint64_t i = 0; i < 50; ++i) last = *writer.create(i, "t", i);
    writer.close();
  }
  ASSERT_TRUE(file->read_range(0, 1).empty()) << "the oldest entries are gone";
  auto reader = open(0xAB);
  EXPECT_EQ(reader.core()->applied_seq(), last);
  EXPECT_EQ(reader.core()->folded_through(), last);
  EXPECT_EQ(reader.core()->counters().retention_gaps, 1u);
  EXPECT_TRUE(run(reader.wait_for_token(WriteToken{0xAB, last}, Duration::from_secs(5))));
  EXPECT_LE(reader.count(), 20u);
  EXPECT_EQ(reader.core()->next_origin_seq(), 50u);
}

TEST_F(LanvikTasks, AppliedBroadcastKeepsTheLastSixtyFour) {
  auto a = open();
  auto rx = a.core()->applied_seqs();
  uint64_t s = 0;
  for (int i = 0; i < 65; ++i) s = *a.create(i, "t", 1);
  settle(a, s);
  // Waiters are woken before the number is broadcast.
  ASSERT_TRUE(testing::wait_until([&] { return rx.len() == 65; }));
  auto r = rx.try_recv();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, rt::broadcast::TryRecvError::Kind::Lagged);
  std::vector<uint64_t> got;
  while (auto v = rx.try_recv()) got.push_back(*v);
  ASSERT_EQ(got.size(), 64u);
  EXPECT_EQ(got.front(), 1u);
  EXPECT_EQ(got.back(), 64u);
}

}  // namespace tasks_test
}  // namespace zor::lanvik
