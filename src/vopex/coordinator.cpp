#include "vopex/coordinator.h"

#include "base/duration.h"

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

namespace zor::vopex {

Coordinator::Coordinator(uint64_t chain_hash, std::shared_ptr<ChainTagSink> sink,
                         std::shared_ptr<ReplicationMetrics> metrics, UnderCapacityPolicy on_under_capacity)
    : chain_hash_(chain_hash),
      sink_(std::move(sink)),
      metrics_(std::move(metrics)),
      on_under_capacity_(on_under_capacity),
      machine_(*metrics_) {}

Role Coordinator::role() const {
  std::lock_guard lk(mu_);
  return machine_.role();
}

bool Coordinator::dirty() const {
  std::lock_guard lk(mu_);
  return machine_.dirty();
}

void Coordinator::raise_replicated_seq(uint64_t seq) noexcept {
  uint64_t cur = replicated_seq_.load(std::memory_order_relaxed);
  while (cur < seq && !replicated_seq_.compare_exchange_weak(cur, seq, std::memory_order_acq_rel)) {
  }
}

void Coordinator::set_observer(std::shared_ptr<const CoordinatorObserver> observer) {
  std::unique_lock lk(observer_mu_);
  observer_ = std::move(observer);
}

void Coordinator::report_event(const CoordinatorEvent& event) const {
  std::shared_lock lk(observer_mu_);
  if (observer_ && *observer_) (*observer_)(event);
}

rt::Task<Result<void, bus::AdapterError>> Coordinator::run_call(ChainCall call) {
  if (call == ChainCall::Announce) return sink_->announce_chain(chain_hash_, replicated_seq());
  return sink_->withdraw_chain(chain_hash_);
}

rt::Task<TransitionResult> coordinator_transition(std::shared_ptr<Coordinator> c, Role target,
                                                  TransitionReason reason) {
  auto serial = co_await c->transition_lock_.lock();
  TransitionPlan plan;
  {
    std::lock_guard lk(c->mu_);
    plan = c->machine_.transition(target, reason);
  }
  TransitionResult result;
  result.from = plan.from;
  result.to = plan.to;
  result.reason = plan.reason;
  if (plan.verdict != TransitionPlan::Verdict::Changed) {
    result.kind = plan.verdict == TransitionPlan::Verdict::NoChange ? TransitionResult::Kind::NoChange
                                                                     : TransitionResult::Kind::Refused;
    co_return result;
  }
  std::optional<CoordinatorEventKind> event;
  if (plan.call == ChainCall::None) {
    event = CoordinatorMachine::event_without_call(plan);
  } else {
    auto call = c->run_call(plan.call);
    auto outcome = co_await std::move(call);
    {
      std::lock_guard lk(c->mu_);
      event = c->machine_.call_finished(plan, outcome.has_value());
    }
    if (!outcome) {
      result.kind = TransitionResult::Kind::CallFailed;
      result.error = std::move(outcome.error());
    }
  }
  if (event) c->report_event(CoordinatorEvent{*event, c->chain_hash_, monotonic_nanos()});
  co_return result;
}

rt::Task<void> coordinator_reconcile(std::shared_ptr<Coordinator> c) {
  if (!c->dirty()) co_return;
  auto serial = co_await c->transition_lock_.lock();
  ChainCall call;
  {
    std::lock_guard lk(c->mu_);
    call = c->machine_.reconcile_call();
  }
  if (call == ChainCall::None) co_return;  // a transition in between already succeeded
  auto task = c->run_call(call);
  auto outcome = co_await std::move(task);
  std::lock_guard lk(c->mu_);
  c->machine_.reconcile_finished(outcome.has_value());
}

}  // namespace zor::vopex
