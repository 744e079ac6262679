#include "vopex/coordinator.h"

namespace zor::vopex {

namespace {

struct AllowedChange {
  Role from;
  Role to;
  TransitionReason reason;
};
// Every allowed change but (any -> idle, Stop), which is allowed from all roles.
constexpr AllowedChange kAllowed[] = {
    {Role::Leader, Role::Replica, TransitionReason::StrongerLeaderSeen},
    {Role::Leader, Role::Idle, TransitionReason::LeaderResigned},
    {Role::Leader, Role::Idle, TransitionReason::LeaderUnderCapacity},
    {Role::Leader, Role::Idle, TransitionReason::Removed},
    {Role::Replica, Role::Electing, TransitionReason::LeaderLost},
    {Role::Replica, Role::Idle, TransitionReason::ReplicaUnderCapacity},
    {Role::Replica, Role::Idle, TransitionReason::Removed},
    {Role::Electing, Role::Leader, TransitionReason::ElectionWon},
    {Role::Electing, Role::Replica, TransitionReason::ElectionLost},
    {Role::Electing, Role::Idle, TransitionReason::ElectingUnderCapacity},
    {Role::Electing, Role::Idle, TransitionReason::Removed},
    {Role::Idle, Role::Replica, TransitionReason::Placed},
};

bool allowed(Role from, Role to, TransitionReason reason) {
  if (to == Role::Idle && reason == TransitionReason::Stop) return true;
  for (const auto& a : kAllowed) {
    if (a.from == from && a.to == to && a.reason == reason) return true;
  }
  return false;
}

ChainCall call_of(Role from, Role to) {
  if (to == Role::Idle) return ChainCall::Withdraw;
  if ((from == Role::Electing && to == Role::Leader) || (from == Role::Idle && to == Role::Replica)) {
    return ChainCall::Announce;
  }
  return ChainCall::None;
}

}  // namespace

TransitionPlan plan_transition(Role from, Role target, TransitionReason reason) {
  TransitionPlan p;
  p.from = from;
  p.to = target;
  p.reason = reason;
  if (from == Role::Idle && target == Role::Idle && reason == TransitionReason::Stop) {
    p.verdict = TransitionPlan::Verdict::NoChange;
    return p;
  }
  if (!allowed(from, target, reason)) {
    p.verdict = TransitionPlan::Verdict::Refused;
    return p;
  }
  p.verdict = TransitionPlan::Verdict::Changed;
  p.call = call_of(from, target);
  return p;
}

std::optional<CoordinatorEventKind> event_of(Role from, Role to) {
  using E = CoordinatorEventKind;
  switch (from) {
    case Role::Idle:
      if (to == Role::Replica) return E::BecameReplica;
      if (to == Role::Leader) return E::IdleToLeader;
      break;
    case Role::Replica:
    case Role::Electing:
      if (to == Role::Idle) return E::BecameIdle;
      if (to == Role::Leader) return E::BecameLeader;
      break;
    case Role::Leader:
      if (to == Role::Replica) return E::SteppedDown;
      if (to == Role::Idle) return E::LeaderWentIdle;
      break;
  }
  return std::nullopt;
}

TransitionPlan CoordinatorMachine::transition(Role target, TransitionReason reason) {
  TransitionPlan p = plan_transition(role_, target, reason);
  if (p.verdict != TransitionPlan::Verdict::Changed) return p;
  role_ = target;
  if (target == Role::Leader) ReplicationMetrics::bump(metrics_.leader_changes_total);
  if (reason == TransitionReason::LeaderLost) ReplicationMetrics::bump(metrics_.election_thrash_total);
  return p;
}

std::optional<CoordinatorEventKind> CoordinatorMachine::call_finished(const TransitionPlan& plan, bool ok) {
  dirty_ = !ok;
  if (ok) return event_of(plan.from, plan.to);
  if (plan.to == Role::Idle) ReplicationMetrics::bump(metrics_.announce_divergence_total);
  return std::nullopt;
}

std::optional<CoordinatorEventKind> CoordinatorMachine::event_without_call(const TransitionPlan& plan) {
  if (plan.verdict != TransitionPlan::Verdict::Changed) return std::nullopt;
  return event_of(plan.from, plan.to);
}

ChainCall CoordinatorMachine::reconcile_call() const noexcept {
  if (!dirty_) return ChainCall::None;
  return role_ == Role::Idle ? ChainCall::Withdraw : ChainCall::Announce;
}

}  // namespace zor::vopex
