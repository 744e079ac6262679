// The replication coordinator's state machine: this node's role for one
// channel (leader, replica, electing, idle), which role changes are allowed
// and for which reasons, what each change counts, which advertisement call
// it needs (announce this node as a holder of the channel's chain, or
// withdraw it) and which observer event it emits.
//
// Pure and single-threaded: the asynchronous coordinator holds one
// CoordinatorMachine behind its transition lock, runs the chain call a plan
// names, and reports the call's result back, which keeps `dirty` (a failed
// advertisement to repeat at the next reconcile pass).
#pragma once

#include <cstdint>
#include <optional>

#include "vopex/replication_metrics.h"

namespace zor::vopex {

enum class Role : uint8_t { Leader = 0, Replica = 1, Electing = 2, Idle = 3 };

enum class TransitionReason : uint8_t {
  Placed = 0,                 // idle -> replica
  LeaderLost = 1,             // replica -> electing
  ElectionWon = 2,            // electing -> leader
  ElectionLost = 3,           // electing -> replica
  LeaderResigned = 4,         // leader -> idle
  ReplicaUnderCapacity = 5,   // replica -> idle
  LeaderUnderCapacity = 6,    // leader -> idle
  ElectingUnderCapacity = 7,  // electing -> idle
  Stop = 8,                   // any -> idle
  StrongerLeaderSeen = 9,     // leader -> replica
  Removed = 10,               // any non-idle -> idle
};

enum class CoordinatorEventKind : uint64_t {
  BecameReplica = 0,   // idle -> replica
  BecameIdle = 1,      // replica or electing -> idle
  BecameLeader = 2,    // replica or electing -> leader
  SteppedDown = 3,     // leader -> replica
  LeaderWentIdle = 4,  // leader -> idle
  IdleToLeader = 5,    // idle -> leader (no allowed transition produces it)
};

enum class ChainCall : uint8_t { None, Announce, Withdraw };

struct TransitionPlan {
  enum class Verdict : uint8_t { Changed, NoChange, Refused };
  Verdict verdict = Verdict::Refused;
  Role from = Role::Idle;
  Role to = Role::Idle;
  TransitionReason reason = TransitionReason::Stop;
  ChainCall call = ChainCall::None;

  friend bool operator==(const TransitionPlan&, const TransitionPlan&) = default;
};

// Whether (from -> target, reason) is allowed, and the call it needs. Idle
// with Stop is allowed from every role (and is "no change" from idle);
// otherwise only the pairs listed on TransitionReason.
TransitionPlan plan_transition(Role from, Role target, TransitionReason reason);

// The observer event of a change, if the pair has one.
std::optional<CoordinatorEventKind> event_of(Role from, Role to);

class CoordinatorMachine {
 public:
  // Created idle with nothing to reconcile. `metrics` outlives the machine.
  explicit CoordinatorMachine(ReplicationMetrics& metrics) : metrics_(metrics) {}

  Role role() const noexcept { return role_; }
  bool dirty() const noexcept { return dirty_; }

  // Decides; on a change sets the role and counts it (entering leader:
  // leader_changes_total; LeaderLost: election_thrash_total). The caller then
  // runs plan.call and reports it with call_finished.
  TransitionPlan transition(Role target, TransitionReason reason);

  // The chain call of a change has ended. Sets dirty on failure, clears it
  // on success; a failed withdrawal counts announce_divergence_total.
  // Returns the observer event to emit: only when the call succeeded.
  std::optional<CoordinatorEventKind> call_finished(const TransitionPlan& plan, bool ok);
  // The event of a change that needed no call.
  static std::optional<CoordinatorEventKind> event_without_call(const TransitionPlan& plan);

  // A reconcile pass: nothing when clean; else announce for any role but
  // idle, withdraw for idle. Report its result with reconcile_finished.
  ChainCall reconcile_call() const noexcept;
  void reconcile_finished(bool ok) noexcept {
    if (ok) dirty_ = false;
  }

 private:
  ReplicationMetrics& metrics_;
  Role role_ = Role::Idle;
  bool dirty_ = false;
};

}  // namespace zor::vopex
