// The workflow store's lifecycle, links, joins and the trigger engine.
#include <gtest/gtest.h>

#include <thread>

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

// The entries a store's log holds from `from` on, read back by hand: kind
// and the first id of each (the header is 24 bytes, the id a varint).
std::vector<std::pair<uint8_t, uint64_t>> entries_from(const WorkflowAdapter& w, uint64_t from) {
  std::vector<std::pair<uint8_t, uint64_t>> out;
  const auto& f = *w.core()->file();
  for (const auto& e : f.read_range(from, f.next_seq())) {
    std::span<const uint8_t> p = e.payload;
    uint64_t id = 0;
    for (size_t i = 24, shift = 0; i < p.size(); ++i, shift += 7) {
      id |= static_cast<uint64_t>(p[i] & 0x7F) << shift;
      if (!(p[i] & 0x80)) break;
    }
    out.emplace_back(p[0], id);
  }
  return out;
}

// A step does what the two-commit path does (transition, wait for the
// fold, on_task_change, one write per fired action), in one batch that is
// folded when the step returns.
TEST_F(LanvikWorkflow, TriggerStepMatchesTheTwoCommitPath) {
  const TriggerAction submit8{TriggerActionKind::Submit, 8}, start9{TriggerActionKind::Start, 9};
  enum class Before { Missing, Running, Failed };
  struct Case {
    const char* name;
    Before before;
    S to;
    size_t fired;
  } cases[] = {
      {"running to done fires all three", Before::Running, S::Done, 3},
      {"running to failed fires after-terminal only", Before::Running, S::Failed, 1},
      {"a failed task stays failed", Before::Failed, S::Done, 1},
      {"a missing task fires nothing", Before::Missing, S::Done, 0},
      {"a non-terminal status fires nothing", Before::Running, S::Waiting, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto step_wf = *run(WorkflowAdapter::open(vopex::Vopex(), 1, false, handle()));
    auto ref_wf = *run(WorkflowAdapter::open(vopex::Vopex(), 1, false, handle()));
    TriggerEngine step_e(step_wf), ref_e(ref_wf);
    for (auto* pair : {&step_wf, &ref_wf}) {
      const WorkflowAdapter& w = *pair;
      auto done = [&](Result<uint64_t, LanvikError> s) { ASSERT_TRUE(s && run(w.wait_for_seq(*s))); };
      done(w.submit(9));
      if (c.before != Before::Missing) done(w.submit(7));
      if (c.before != Before::Missing) done(w.start(7));
      if (c.before == Before::Failed) done(w.fail(7));
    }
    for (auto* e : {&step_e, &ref_e}) {
      e->arm_after_task(7, submit8);
      e->arm_after_terminal(7, start9);
      e->arm_if_result(7, "k", "v", submit8);
      e->record_result(7, "k", "v");
    }

    const uint64_t first = step_wf.core()->file()->next_seq();
    auto step = step_e.step(7, c.to);
    ASSERT_TRUE(step);
    // Folded on return: no wait.
    const auto step_7 = step_wf.get(7), step_8 = step_wf.get(8), step_9 = step_wf.get(9);

    auto r = ref_wf.transition(7, c.to);
    ASSERT_TRUE(r && run(ref_wf.wait_for_seq(*r)));
    const auto ref_fired = ref_e.on_task_change(7);
    for (const TriggerAction& a : ref_fired) {
      auto w = a.kind == TriggerActionKind::Submit ? ref_wf.submit(a.id) : ref_wf.start(a.id);
      ASSERT_TRUE(w && run(ref_wf.wait_for_seq(*w)));
    }

    EXPECT_EQ(step->fired, ref_fired);
    EXPECT_EQ(step->fired.size(), c.fired);
    EXPECT_EQ(step_7, ref_wf.get(7));
    EXPECT_EQ(step_8, ref_wf.get(8));
    EXPECT_EQ(step_9, ref_wf.get(9));
    EXPECT_EQ(step_e.armed_count(), ref_e.armed_count());
    // One batch: the transition, then the fired writes, nothing between.
    EXPECT_EQ(step->last_seq, first + c.fired);
    auto written = entries_from(step_wf, first);
    ASSERT_EQ(written.size(), 1 + c.fired);
    EXPECT_EQ(written[0], (std::pair<uint8_t, uint64_t>{2, 7}));
    for (size_t i = 0; i < c.fired; ++i)
      EXPECT_EQ(written[1 + i], (std::pair<uint8_t, uint64_t>{ref_fired[i].kind == TriggerActionKind::Submit ? 1 : 2,
                                                              ref_fired[i].id}));
  }
}

TEST_F(LanvikWorkflow, AFailedTriggerStepLeavesItsTriggersArmed) {
  TriggerEngine e(wf);
  e.arm_after_task(1, TriggerAction{TriggerActionKind::Submit, 2});
  settle(wf.submit(1));
  const uint64_t next = wf.core()->file()->next_seq();
  wf.close();
  auto s = e.step(1, S::Done);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind, LanvikError::Kind::AdapterClosed);
  EXPECT_EQ(e.armed_count(), 1u);
  EXPECT_EQ(wf.core()->file()->next_seq(), next);
}

// Steps from four threads among plain writes from two more: every trigger
// fires once, and each step's entries stay together in the log.
TEST_F(LanvikWorkflow, ConcurrentTriggerStepsFireEachTriggerOnceAndStayWhole) {
  constexpr uint64_t kTasks = 400, kNext = 10'000, kOther = 50'000;
  TriggerEngine e(wf);
  uint64_t last = 0;
  for (uint64_t i = 0; i < kTasks; ++i) {
    last = *wf.submit(i);
    e.arm_after_task(i, TriggerAction{TriggerActionKind::Submit, kNext + i});
  }
  settle(last);
  std::vector<std::vector<uint64_t>> step_ends(4);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (uint64_t i = static_cast<uint64_t>(t); i < kTasks; i += 4) {
        auto s = e.step(i, S::Done);
        ASSERT_TRUE(s);
        ASSERT_EQ(s->fired, (std::vector<TriggerAction>{{TriggerActionKind::Submit, kNext + i}}));
        step_ends[static_cast<size_t>(t)].push_back(s->last_seq);
      }
    });
  for (int t = 0; t < 2; ++t)
    threads.emplace_back([&, t] {
      for (uint64_t i = 0; i < 300; ++i) ASSERT_TRUE(wf.submit(kOther + static_cast<uint64_t>(t) * 1000 + i));
    });
  for (auto& th : threads) th.join();
  settle(wf.core()->file()->next_seq() - 1);
  EXPECT_EQ(e.armed_count(), 0u);
  const auto counts = wf.status_counts();
  EXPECT_EQ(counts.done, kTasks);
  EXPECT_EQ(counts.submitted, kTasks + 600);
  const auto log = entries_from(wf, 0);
  size_t next_submits = 0;
  for (const auto& [kind, id] : log) next_submits += kind == 1 && id >= kNext && id < kNext + kTasks;
  EXPECT_EQ(next_submits, kTasks);
  for (const auto& ends : step_ends)
    for (uint64_t end : ends) {
      ASSERT_GE(end, 1u);
      const auto [kind, id] = log[end];
      ASSERT_EQ(kind, 1);
      EXPECT_EQ(log[end - 1], (std::pair<uint8_t, uint64_t>{2, id - kNext}));
    }
}

}  // namespace workflow_test
}  // namespace zor::lanvik
