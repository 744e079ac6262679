#include "vopex/coordinator.h"

#include <gtest/gtest.h>

namespace zor::vopex {
namespace {

using R = Role;
using W = TransitionReason;
using V = TransitionPlan::Verdict;

TEST(Coordinator, TransitionTable) {
  // Every (from, to, reason) that is allowed, by the rules: idle with Stop
  // from anywhere, and the listed pairs. Everything else is refused.
  struct Allowed {
    R from, to;
    W reason;
    ChainCall call;
  } const allowed[] = {
      {R::Leader, R::Replica, W::StrongerLeaderSeen, ChainCall::None},
      {R::Leader, R::Idle, W::LeaderResigned, ChainCall::Withdraw},
      {R::Leader, R::Idle, W::LeaderUnderCapacity, ChainCall::Withdraw},
      {R::Leader, R::Idle, W::Removed, ChainCall::Withdraw},
      {R::Leader, R::Idle, W::Stop, ChainCall::Withdraw},
      {R::Replica, R::Electing, W::LeaderLost, ChainCall::None},
      {R::Replica, R::Idle, W::ReplicaUnderCapacity, ChainCall::Withdraw},
      {R::Replica, R::Idle, W::Removed, ChainCall::Withdraw},
      {R::Replica, R::Idle, W::Stop, ChainCall::Withdraw},
      {R::Electing, R::Leader, W::ElectionWon, ChainCall::Announce},
      {R::Electing, R::Replica, W::ElectionLost, ChainCall::None},
      {R::Electing, R::Idle, W::ElectingUnderCapacity, ChainCall::Withdraw},
      {R::Electing, R::Idle, W::Removed, ChainCall::Withdraw},
      {R::Electing, R::Idle, W::Stop, ChainCall::Withdraw},
      {R::Idle, R::Replica, W::Placed, ChainCall::Announce},
  };
  int changes = 0;
  for (int f = 0; f < 4; ++f) {
    for (int t = 0; t < 4; ++t) {
      for (int w = 0; w < 16; ++w) {
        const auto from = static_cast<R>(f), to = static_cast<R>(t);
        const auto reason = static_cast<W>(w);
        TransitionPlan p = plan_transition(from, to, reason);
        const Allowed* hit = nullptr;
        for (const auto& a : allowed) {
          if (a.from == from && a.to == to && a.reason == reason) hit = &a;
        }
        if (from == R::Idle && to == R::Idle && reason == W::Stop) {
          EXPECT_EQ(p.verdict, V::NoChange);
          EXPECT_EQ(p.call, ChainCall::None);
        } else if (hit) {
          ++changes;
          EXPECT_EQ(p.verdict, V::Changed) << f << t << w;
          EXPECT_EQ(p.call, hit->call) << f << t << w;
        } else {
          EXPECT_EQ(p.verdict, V::Refused) << f << t << w;
        }
      }
    }
  }
  EXPECT_EQ(changes, 15);
}

TEST(Coordinator, EventKinds) {
  EXPECT_EQ(event_of(R::Idle, R::Replica), CoordinatorEventKind::BecameReplica);
  EXPECT_EQ(event_of(R::Replica, R::Idle), CoordinatorEventKind::BecameIdle);
  EXPECT_EQ(event_of(R::Electing, R::Idle), CoordinatorEventKind::BecameIdle);
  EXPECT_EQ(event_of(R::Electing, R::Leader), CoordinatorEventKind::BecameLeader);
  EXPECT_EQ(event_of(R::Leader, R::Replica), CoordinatorEventKind::SteppedDown);
  EXPECT_EQ(event_of(R::Leader, R::Idle), CoordinatorEventKind::LeaderWentIdle);
  EXPECT_EQ(event_of(R::Replica, R::Electing), std::nullopt);
  EXPECT_EQ(event_of(R::Electing, R::Replica), std::nullopt);
  // A kind exists for idle -> leader, but the transition is refused.
  EXPECT_EQ(plan_transition(R::Idle, R::Leader, W::ElectionWon).verdict, V::Refused);
}

TEST(Coordinator, CountersDirtyAndReconcile) {
  ReplicationMetrics m;
  CoordinatorMachine c(m);
  // Idle + Stop: nothing at all.
  EXPECT_EQ(c.transition(R::Idle, W::Stop).verdict, V::NoChange);
  EXPECT_EQ(c.reconcile_call(), ChainCall::None);

  auto placed = c.transition(R::Replica, W::Placed);
  EXPECT_EQ(placed.call, ChainCall::Announce);
  EXPECT_EQ(c.call_finished(placed, true), CoordinatorEventKind::BecameReplica);

  // A replica withdraws with 5, never 6.
  EXPECT_EQ(c.transition(R::Idle, W::LeaderUnderCapacity).verdict, V::Refused);
  EXPECT_EQ(c.role(), R::Replica);

  for (int i = 0; i < 2; ++i) {
    auto lost = c.transition(R::Electing, W::LeaderLost);
    EXPECT_EQ(CoordinatorMachine::event_without_call(lost), std::nullopt);
    EXPECT_EQ(m.election_thrash_total.load(), uint64_t(i + 1));
    c.transition(R::Replica, W::ElectionLost);
  }
  c.transition(R::Electing, W::LeaderLost);
  // Electing -> leader with a failing announce: the role changes, counts,
  // emits nothing and stays dirty until a reconcile succeeds.
  auto won = c.transition(R::Leader, W::ElectionWon);
  EXPECT_EQ(c.role(), R::Leader);
  EXPECT_EQ(m.leader_changes_total.load(), 1u);
  EXPECT_EQ(c.call_finished(won, false), std::nullopt);
  EXPECT_TRUE(c.dirty());
  EXPECT_EQ(m.announce_divergence_total.load(), 0u);  // only a failed withdrawal counts
  EXPECT_EQ(c.reconcile_call(), ChainCall::Announce);
  c.reconcile_finished(false);
  EXPECT_TRUE(c.dirty());
  c.reconcile_finished(true);
  EXPECT_FALSE(c.dirty());
  EXPECT_EQ(c.reconcile_call(), ChainCall::None);

  // Leader -> idle with a failing withdraw.
  auto gone = c.transition(R::Idle, W::Removed);
  EXPECT_EQ(gone.call, ChainCall::Withdraw);
  EXPECT_EQ(c.call_finished(gone, false), std::nullopt);
  EXPECT_EQ(m.announce_divergence_total.load(), 1u);
  EXPECT_EQ(c.reconcile_call(), ChainCall::Withdraw);
  // Refused transitions are not counted.
  EXPECT_EQ(c.transition(R::Leader, W::ElectionWon).verdict, V::Refused);
  EXPECT_EQ(m.leader_changes_total.load(), 1u);
  EXPECT_EQ(m.election_thrash_total.load(), 3u);
}

}  // namespace
}  // namespace zor::vopex
