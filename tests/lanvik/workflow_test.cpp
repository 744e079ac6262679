// The workflow store's lifecycle, links, joins and the trigger engine.
#include <gtest/gtest.h>

#include "lanvik/support.h"
#include "lanvik/trigger_engine.h"
#include "lanvik/workflow.h"
#include "lanvik/workflow_queries.h"

namespace zor::lanvik {
namespace workflow_test {

using S = WorkflowStatus;
using Ids = std::vector<uint64_t>;

class LanvikWorkflow : public ::testing::Test, public test::StoreFixture {
 protected:
  WorkflowAdapter wf = *run(WorkflowAdapter::open(vopex, 0xAB, false, handle()));
  void settle(Result<uint64_t, LanvikError> s) {
    ASSERT_TRUE(s);
    ASSERT_TRUE(run(wf.wait_for_seq(*s)));
  }
  WorkflowTaskState state(uint64_t id) { return wf.get(id).value(); }
};

TEST_F(LanvikWorkflow, Lifecycle) {
  settle(wf.submit(1));
  EXPECT_EQ(state(1), (WorkflowTaskState{0, S::Submitted, 0}));
  settle(wf.retry(1));  // from Submitted: Running with one attempt
  EXPECT_EQ(state(1), (WorkflowTaskState{0, S::Running, 1}));
  settle(wf.advance(1));
  EXPECT_EQ(state(1), (WorkflowTaskState{1, S::Running, 0}));
  settle(wf.fail(1));
  settle(wf.start(1));  // terminal: no change
  EXPECT_EQ(state(1).status, S::Failed);
  settle(wf.retry(1));  // out of Failed
  EXPECT_EQ(state(1), (WorkflowTaskState{1, S::Running, 1}));
  settle(wf.complete(1));
  settle(wf.retry(1));  // Done never changes
  settle(wf.advance(1));  // but advances, staying Done
  EXPECT_EQ(state(1), (WorkflowTaskState{2, S::Done, 0}));
  settle(wf.request_cancel(1));
  settle(wf.request_cancel(99));
  EXPECT_TRUE(wf.is_cancel_requested(1));
  EXPECT_TRUE(wf.is_cancel_requested(99));
  settle(wf.submit(1));  // back to the start, cancellation cleared
  EXPECT_EQ(state(1), (WorkflowTaskState{0, S::Submitted, 0}));
  EXPECT_FALSE(wf.is_cancel_requested(1));
  settle(wf.transition(7, S::Running));  // unknown: nothing
  EXPECT_FALSE(wf.get(7));
}

TEST_F(LanvikWorkflow, SaturatingCountersFromARestoredState) {
  // One task: step and attempts at u32 max, Running.
  std::vector<uint8_t> body = {0x01, 0x05, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F,
                               0x00, 0x00, 0x00};
  std::vector<uint8_t> snap = {0x00, static_cast<uint8_t>(body.size())};
  snap.insert(snap.end(), body.begin(), body.end());
  auto w = run(WorkflowAdapter::open_from_snapshot(vopex::Vopex(), 1, snap, std::nullopt, false, handle()));
  ASSERT_TRUE(w) << w.error().display();
  EXPECT_EQ(w->get(5), (WorkflowTaskState{UINT32_MAX, S::Running, UINT32_MAX}));
  (void)*w->retry(5);
  ASSERT_TRUE(run(w->wait_for_seq(*w->advance(5))));
  EXPECT_EQ(w->get(5), (WorkflowTaskState{UINT32_MAX, S::Running, 0}));
}

TEST_F(LanvikWorkflow, LinksSubtreesAndDelete) {
  settle(wf.link(1, 2));
  settle(wf.link(1, 2));
  settle(wf.link(1, 3));
  settle(wf.link(2, 4));
  settle(wf.link(3, 4));  // 4 under a second parent: parent map names 3
  EXPECT_EQ(wf.subtree(1), (Ids{1, 2, 3, 4}));
  settle(wf.link(20, 21));
  settle(wf.link(21, 20));  // a link back to the start lists it once
  EXPECT_EQ(wf.subtree(20), (Ids{20, 21}));
  EXPECT_EQ(wf.subtree(9), (Ids{9}));
  for (uint64_t id : {1, 2, 3, 4, 5}) settle(wf.submit(id));
  EXPECT_EQ(wf.status_counts(), (WorkflowStatusCounts{5, 0, 0, 0, 0, 0}));
  settle(wf.remove(3));  // its recorded parent's list loses it; 4 goes with it
  // 4 stays in 2's list: only the deleted id is detached from its parent.
  EXPECT_EQ(wf.subtree(1), (Ids{1, 2, 4}));
  EXPECT_FALSE(wf.get(4));
  settle(wf.remove(1));
  EXPECT_EQ(wf.status_counts(), (WorkflowStatusCounts{1, 0, 0, 0, 0, 0}));
  EXPECT_TRUE(wf.get(5));
}

TEST_F(LanvikWorkflow, StatusCountsAndSnapshotRoundTrip) {
  const S all[] = {S::Submitted, S::Running, S::Waiting, S::Blocked, S::Done, S::Failed};
  for (uint64_t i = 0; i < 6; ++i) {
    (void)*wf.submit(i);
    if (i > 0) (void)*wf.transition(i, all[i]);
  }
  (void)*wf.request_cancel(2);
  settle(wf.link(0, 5));
  EXPECT_EQ(wf.status_counts(), (WorkflowStatusCounts{1, 1, 1, 1, 1, 1}));
  auto snap = *wf.snapshot();
  auto back = run(WorkflowAdapter::open_from_snapshot(vopex::Vopex(), 0xAB, snap.bytes, snap.last_seq, false, handle()));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->status_counts(), wf.status_counts());
  EXPECT_TRUE(back->is_cancel_requested(2));
  EXPECT_EQ(back->subtree(0), (Ids{0, 5}));
  EXPECT_EQ(back->core()->next_origin_seq(), wf.core()->next_origin_seq());
}

TEST_F(LanvikWorkflow, BadTransitionBodiesAreSkipped) {
  std::vector<uint8_t> body;
  auto f = *vopex.open_file(*channel::ChannelName::make("lanvik/workflow"), {});
  (void)*wf.submit(1);
  // A status byte of 6 is refused by the decoder; the fold goes on.
  auto bad = wf.core()->append_event(2, 8, [](std::vector<uint8_t>& out) { out.insert(out.end(), {1, 6}); });
  (void)bad;
  settle(wf.start(1));
  EXPECT_EQ(state(1).status, S::Running);
  EXPECT_EQ(wf.core()->counters().fold_errors, 1u);
}

TEST_F(LanvikWorkflow, FanOutAndJoin) {
  ShardGroup g{100, {1, 2, 3}, 9};
  EXPECT_EQ(*wf.fan_out(ShardGroup{std::nullopt, {}, 9}), 0u);
  settle(wf.fan_out(g));
  EXPECT_EQ(wf.subtree(100), (Ids{100, 1, 2, 3}));
  EXPECT_EQ(wf.try_join(g)->kind, JoinResult::Kind::Pending);
  (void)*wf.complete(1);
  settle(wf.fail(2));
  auto failed = *wf.try_join(g);
  EXPECT_EQ(failed.kind, JoinResult::Kind::Failed);
  EXPECT_EQ(failed.failed, (Ids{2}));
  settle(wf.retry(2));
  (void)*wf.complete(2);
  settle(wf.complete(3));
  auto joined = *wf.try_join(g);
  EXPECT_STREQ(joined.text(), "submitted");
  settle(joined.seq);
  EXPECT_EQ(wf.try_join(g)->kind, JoinResult::Kind::AlreadySubmitted);
  EXPECT_EQ(wf.subtree(100), (Ids{100, 1, 2, 3, 9}));
  EXPECT_EQ(wf.try_join(ShardGroup{std::nullopt, {}, 50})->kind, JoinResult::Kind::Submitted);
}

TEST_F(LanvikWorkflow, TriggerEngine) {
  TriggerEngine e(wf);
  const TriggerAction submit8{TriggerActionKind::Submit, 8};
  const TriggerAction start9{TriggerActionKind::Start, 9};
  e.arm_after_task(7, submit8);
  e.arm_after_terminal(7, start9);
  e.arm_if_result(7, "k", "v", submit8);
  e.arm_after_task(6, submit8);  // 6 is unknown: stays armed
  EXPECT_EQ(e.armed_count(), 4u);
  settle(wf.start(7));  // unknown yet
  EXPECT_TRUE(e.on_task_change(7).empty());
  settle(wf.submit(7));
  settle(wf.start(7));
  EXPECT_TRUE(e.on_task_change(7).empty());
  EXPECT_EQ(e.armed_count(), 4u);
  e.record_result(7, "k", "V");
  e.record_result(7, "k", "v");  // replaces
  settle(wf.complete(7));
  EXPECT_EQ(e.on_task_change(7, 100), (std::vector<TriggerAction>{submit8, start9, submit8}));
  EXPECT_TRUE(e.on_task_change(7).empty());
  EXPECT_TRUE(e.on_task_change(6).empty());
  EXPECT_EQ(e.armed_count(), 1u);

  // A failed task drops AfterTask and IfResult, fires AfterTerminal.
  e.arm_after_task(5, submit8);
  e.arm_if_result(5, "k", "v", submit8);
  e.arm_after_terminal(5, start9);
  settle(wf.submit(5));
  settle(wf.fail(5));
  EXPECT_EQ(e.on_task_change(5), (std::vector<TriggerAction>{start9}));
  // Done without the wanted result: dropped, and a late result does not revive it.
  e.arm_if_result(4, "k", "v", submit8);
  settle(wf.submit(4));
  settle(wf.complete(4));
  EXPECT_TRUE(e.on_task_change(4).empty());
  e.record_result(4, "k", "v");
  EXPECT_TRUE(e.on_task_change(4).empty());
  EXPECT_EQ(e.armed_count(), 1u);

  e.arm_at_tick(5, TriggerAction{TriggerActionKind::Submit, 5});
  e.arm_at_tick(3, TriggerAction{TriggerActionKind::Submit, 31});
  e.arm_at_tick(3, TriggerAction{TriggerActionKind::Start, 32});
  e.arm_at_tick(UINT64_MAX, TriggerAction{TriggerActionKind::Submit, 99});
  EXPECT_TRUE(e.on_tick(2).empty());
  EXPECT_TRUE(e.on_task_change(3, 100).empty());  // ticks fire only on on_tick
  EXPECT_EQ(e.on_tick(5), (std::vector<TriggerAction>{{TriggerActionKind::Submit, 31},
                                                      {TriggerActionKind::Start, 32},
                                                      {TriggerActionKind::Submit, 5}}));
  EXPECT_TRUE(e.on_tick(5).empty());
  EXPECT_EQ(e.on_tick(UINT64_MAX), (std::vector<TriggerAction>{{TriggerActionKind::Submit, 99}}));
  EXPECT_EQ(parse_trigger_action("start"), TriggerActionKind::Start);
  EXPECT_FALSE(parse_trigger_action("Submit"));
  EXPECT_FALSE(parse_trigger_action("submit "));
}

TEST(LanvikFiredOutbox, ActionsBeyondTheCapacityComeFirstNextTime) {
  FiredOutbox box;
  const TriggerAction a{TriggerActionKind::Submit, 1}, b{TriggerActionKind::Submit, 2}, c{TriggerActionKind::Start, 3};
  TriggerAction out[1];
  EXPECT_EQ(box.hand_out({a, b, c}, out), 1u);
  EXPECT_EQ(out[0], a);
  EXPECT_EQ(box.undelivered(), 2u);
  EXPECT_EQ(box.hand_out({}, std::span<TriggerAction>()), 0u);
  TriggerAction more[4];
  EXPECT_EQ(box.hand_out({a}, more), 3u);
  EXPECT_EQ((std::vector<TriggerAction>(more, more + 3)), (std::vector<TriggerAction>{b, c, a}));
  EXPECT_EQ(box.undelivered(), 0u);
}

}  // namespace workflow_test
}  // namespace zor::lanvik
