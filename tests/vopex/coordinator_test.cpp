#include "vopex/coordinator.h"

#include <gtest/gtest.h>

namespace zor::vopex {
namespace coordinator_test {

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

}  // namespace coordinator_test
}  // namespace zor::vopex

#include <vector>

#include "rt/runtime.h"

namespace zor::vopex {
namespace coordinator_test {

// A chain advertisement that records its calls and fails while told to.
struct FakeSink : ChainTagSink {
  std::mutex mu;
  std::vector<std::string> calls;
  bool failing = false;

  rt::Task<Result<void, bus::AdapterError>> announce_chain(uint64_t chain, uint64_t seq) override {
    return record("announce " + std::to_string(chain) + " " + std::to_string(seq));
  }
  rt::Task<Result<void, bus::AdapterError>> withdraw_chain(uint64_t chain) override {
    return record("withdraw " + std::to_string(chain));
  }
  rt::Task<Result<void, bus::AdapterError>> record(std::string call) {
    bool fail;
    {
      std::lock_guard l(mu);
      calls.push_back(std::move(call));
      fail = failing;
    }
    if (fail) co_return Err(bus::AdapterError::connection("mesh down"));
    co_return Result<void, bus::AdapterError>{};
  }
};

TEST(Coordinator, AsyncTransitionsCallTheMeshAndTellTheObserver) {
  auto rt = rt::Runtime::create();
  auto sink = std::make_shared<FakeSink>();
  auto metrics = std::make_shared<ReplicationMetrics>();
  auto c = std::make_shared<Coordinator>(42, sink, metrics, UnderCapacityPolicy::Withdraw);
  std::vector<CoordinatorEventKind> seen;
  c->set_observer(std::make_shared<const CoordinatorObserver>([&](const CoordinatorEvent& e) {
    EXPECT_EQ(e.chain_hash, 42u);
    seen.push_back(e.kind);
  }));
  using TK = TransitionResult::Kind;
  auto go = [&](Role to, TransitionReason why) { return rt->block_on(coordinator_transition(c, to, why)); };

  EXPECT_EQ(go(Role::Idle, TransitionReason::Stop).kind, TK::NoChange);
  c->raise_replicated_seq(9);
  c->raise_replicated_seq(4);  // never lowered
  EXPECT_EQ(go(Role::Replica, TransitionReason::Placed).kind, TK::Done);
  EXPECT_EQ(go(Role::Leader, TransitionReason::ElectionWon).kind, TK::Refused);
  EXPECT_EQ(go(Role::Electing, TransitionReason::LeaderLost).kind, TK::Done);

  sink->failing = true;
  auto won = go(Role::Leader, TransitionReason::ElectionWon);
  EXPECT_EQ(won.kind, TK::CallFailed);
  ASSERT_TRUE(won.error);
  EXPECT_EQ(won.error->display(), "connection error: mesh down");
  EXPECT_EQ(c->role(), Role::Leader);
  EXPECT_TRUE(c->dirty());
  rt->block_on(coordinator_reconcile(c));  // still failing
  EXPECT_TRUE(c->dirty());
  sink->failing = false;
  rt->block_on(coordinator_reconcile(c));
  EXPECT_FALSE(c->dirty());
  rt->block_on(coordinator_reconcile(c));  // clean: no call

  EXPECT_EQ(go(Role::Replica, TransitionReason::StrongerLeaderSeen).kind, TK::Done);
  sink->failing = true;
  EXPECT_EQ(go(Role::Idle, TransitionReason::Stop).kind, TK::CallFailed);
  EXPECT_EQ(metrics->announce_divergence_total.load(), 1u);

  EXPECT_EQ(sink->calls, (std::vector<std::string>{"announce 42 9", "announce 42 9", "announce 42 9",
                                                   "announce 42 9", "withdraw 42"}));
  EXPECT_EQ(seen, (std::vector<CoordinatorEventKind>{CoordinatorEventKind::BecameReplica,
                                                     CoordinatorEventKind::SteppedDown}));
  EXPECT_EQ(metrics->leader_changes_total.load(), 1u);
  EXPECT_EQ(metrics->election_thrash_total.load(), 1u);
}

TEST(Coordinator, ConcurrentTransitionsAreSerialised) {
  auto rt = rt::Runtime::create();
  auto sink = std::make_shared<FakeSink>();
  auto c = std::make_shared<Coordinator>(1, sink, std::make_shared<ReplicationMetrics>(), UnderCapacityPolicy::Withdraw);
  // Many callers race idle -> replica and replica -> idle (Removed): each
  // accepted change has exactly one chain call, and the calls alternate.
  std::vector<rt::JoinHandle<TransitionResult>> handles;
  for (int i = 0; i < 64; ++i) {
    handles.push_back(rt->spawn(coordinator_transition(c, i % 2 ? Role::Idle : Role::Replica,
                                                       i % 2 ? TransitionReason::Removed : TransitionReason::Placed)));
  }
  int done = 0;
  for (auto& h : handles) {
    auto r = rt->block_on(h.join());
    ASSERT_TRUE(r);
    if (r->kind == TransitionResult::Kind::Done) ++done;
  }
  std::lock_guard l(sink->mu);
  ASSERT_EQ(sink->calls.size(), static_cast<size_t>(done));
  for (size_t i = 0; i < sink->calls.size(); ++i) {
    EXPECT_EQ(sink->calls[i].substr(0, 8), i % 2 ? "withdraw" : "announce") << i;
  }
}

}  // namespace coordinator_test
}  // namespace zor::vopex
