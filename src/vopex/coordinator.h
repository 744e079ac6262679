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

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include "base/error.h"
#include "bus/adapter.h"
#include "rt/sync.h"
#include "rt/task.h"
#include "vopex/replication_config.h"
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

// The advertisement of this node as a holder of a channel's chain (the
// mesh's "causal:" tag for it).
class ChainTagSink {
 public:
  virtual ~ChainTagSink() = default;
  // Advertises this node as a holder of the chain up to `seq`.
  virtual rt::Task<Result<void, bus::AdapterError>> announce_chain(uint64_t chain_hash, uint64_t seq) = 0;
  virtual rt::Task<Result<void, bus::AdapterError>> withdraw_chain(uint64_t chain_hash) = 0;
};

struct CoordinatorEvent {
  CoordinatorEventKind kind = CoordinatorEventKind::BecameReplica;
  uint64_t chain_hash = 0;
  uint64_t at_ns = 0;  // monotonic nanoseconds of the change
};
using CoordinatorObserver = std::function<void(const CoordinatorEvent&)>;

struct TransitionResult {
  enum class Kind : uint8_t { Done, NoChange, Refused, CallFailed };
  Kind kind = Kind::Done;
  Role from = Role::Idle;
  Role to = Role::Idle;
  TransitionReason reason = TransitionReason::Stop;
  // CallFailed: the chain call's error. The role has changed all the same.
  std::optional<bus::AdapterError> error;
};

// One replicated channel's coordinator, shared by its runtime, its event
// handling and the manager. Transitions and reconcile passes are serialised
// by the transition lock, held across the chain call; `role` and `dirty`
// sit behind a small lock never held across a wait, so role() answers while
// a transition waits on the mesh.
class Coordinator {
 public:
  Coordinator(uint64_t chain_hash, std::shared_ptr<ChainTagSink> sink, std::shared_ptr<ReplicationMetrics> metrics,
              UnderCapacityPolicy on_under_capacity);

  Role role() const;
  bool dirty() const;
  uint64_t chain_hash() const noexcept { return chain_hash_; }
  UnderCapacityPolicy on_under_capacity() const noexcept { return on_under_capacity_; }
  const std::shared_ptr<ReplicationMetrics>& metrics() const noexcept { return metrics_; }

  // The highest sequence known to be replicated; only ever raised.
  uint64_t replicated_seq() const noexcept { return replicated_seq_.load(std::memory_order_acquire); }
  void raise_replicated_seq(uint64_t seq) noexcept;

  // Installs (or, with nullptr, removes) the observer of role changes.
  void set_observer(std::shared_ptr<const CoordinatorObserver> observer);
  // Calls the observer, if one is installed, under the observer lock.
  void report_event(const CoordinatorEvent& event) const;

 private:
  friend rt::Task<TransitionResult> coordinator_transition(std::shared_ptr<Coordinator>, Role, TransitionReason);
  friend rt::Task<void> coordinator_reconcile(std::shared_ptr<Coordinator>);
  rt::Task<Result<void, bus::AdapterError>> run_call(ChainCall call);

  const uint64_t chain_hash_;
  const std::shared_ptr<ChainTagSink> sink_;
  const std::shared_ptr<ReplicationMetrics> metrics_;
  const UnderCapacityPolicy on_under_capacity_;
  std::atomic<uint64_t> replicated_seq_{0};
  rt::Mutex<bool> transition_lock_;
  mutable std::shared_mutex observer_mu_;
  std::shared_ptr<const CoordinatorObserver> observer_;
  mutable std::mutex mu_;  // guards machine_ (role, dirty)
  CoordinatorMachine machine_;
};

// Asks for a role change; see plan_transition for what is allowed. A change
// that needs a chain call makes it with the transition lock held; the
// observer hears of the change only when no call was needed or it worked.
rt::Task<TransitionResult> coordinator_transition(std::shared_ptr<Coordinator> c, Role target,
                                                  TransitionReason reason);
// Repeats a failed advertisement for the role current now (announce for any
// role but idle, withdraw for idle); returns at once when nothing failed.
rt::Task<void> coordinator_reconcile(std::shared_ptr<Coordinator> c);

}  // namespace zor::vopex
