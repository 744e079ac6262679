// Sensing plans: this node's own interests in streams of other nodes (or of
// itself), kept alive by the plan scheduler and held by organisation
// bindings.
//
// `plan_sensing_interest` turns one plan job into its local effects (the
// node's table under subscriber `Plan`, the continuity bookkeeping, the
// emission scheduler when this node is the origin, the unbound forward of
// an `OriginInterest`) and returns what the caller must still send after
// the plan locks are released: the cancels of withdrawn streams and, for an
// organisation-bound plan, the interest to forward with a fresh proof.
//
// Works on a SensingNode like the other node-level sensing paths; instants
// are passed in. Locks follow mesh/sensing/locks.h: plan_mu, then the
// table (the organisation-state read nested inside it), released before the
// replay cache or the emission scheduler is taken.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "base/duration.h"
#include "mesh/sensing/instant.h"
#include "mesh/sensing/org_bound.h"
#include "mesh/sensing/table.h"
#include "mesh/sensing/wire.h"

namespace zor::mesh::sensing {

struct SensingNode;

// Whether a binding's snapshot still describes the node's organisation
// state (read under the organisation state's lock): the hooks' `current`.
using OrgStateReader = std::function<bool(const OrgProofSnapshot&)>;

struct OrgPlanAudience {
  Id32 root{};
  OrgProofSnapshot snapshot;
};

struct SensingPlanJob {
  enum class Kind : uint8_t { Declare, Update, Idle, Withdraw };
  Kind kind = Kind::Idle;
  std::shared_ptr<const SensingInterest> interest;  // shared, never copied
  Duration interval;                                // Declare and Update

  static SensingPlanJob declare(std::shared_ptr<const SensingInterest> i, Duration d) {
    return {Kind::Declare, std::move(i), d};
  }
  static SensingPlanJob update(std::shared_ptr<const SensingInterest> i, Duration d) {
    return {Kind::Update, std::move(i), d};
  }
  static SensingPlanJob withdraw(std::shared_ptr<const SensingInterest> i) { return {Kind::Withdraw, std::move(i), {}}; }
  static SensingPlanJob idle() { return {}; }
};

struct PendingOrgForward {
  std::shared_ptr<const SensingInterest> interest;
  uint64_t origin = 0;
  Duration interval;
  Duration lease;
};

struct SensingPlanEffects {
  std::vector<SensingStreamKey> cancels;
  std::optional<PendingOrgForward> org_forward;
  bool pooled = false;  // the cancels go on the pooled send path
  bool empty() const { return cancels.empty() && !org_forward; }
};

enum class PlanRefusal : uint8_t {
  SensingDisabled,
  IntervalOutOfRange,
  SubjectMismatch,
  OrgStateChanged,
  SubscriberLimit,
  BelowFloor,
  EmitterFull,
};

struct SensingPlanOutcome {
  bool planned = true;
  SensingPlanEffects effects;  // planned
  PlanRefusal refusal = PlanRefusal::SensingDisabled;
  bool retry = false;   // not planned: the caller should try its fallback
  Duration requested;   // IntervalOutOfRange
  Duration maximum;     // IntervalOutOfRange
  Duration floor;       // BelowFloor

  static SensingPlanOutcome done(SensingPlanEffects e) { return {true, std::move(e)}; }
  static SensingPlanOutcome refused(PlanRefusal r, bool retry = false) {
    SensingPlanOutcome o;
    o.planned = false;
    o.refusal = r;
    o.retry = retry;
    return o;
  }
};

// The forward gap of a plan whose lease is `lease`: half the lease, at most
// 100 ms.
Duration plan_forward_gap(Duration lease);

// Evaluates one plan job for the streams of `origin` (see the header
// comment). With `act` clear nothing happens and the result is an empty
// `Planned`. `org_state` is read only for an organisation-bound plan.
SensingPlanOutcome plan_sensing_interest(const SensingNode& n, bool act, uint64_t origin, const SensingPlanJob& job,
                                         const OrgPlanAudience* audience, bool pooled, Instant now,
                                         const OrgStateReader& org_state = {});

// Re-derives the continuity entry of a stream this node follows from its
// table's smallest live Local/Plan interval: removed when there is none,
// its interval set otherwise; bumps `sensing_changed` when the view moved.
void refresh_local_continuity(const SensingNode& n, const SensingStreamKey& key, Instant now);

}  // namespace zor::mesh::sensing
