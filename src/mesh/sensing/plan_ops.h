// The node-level plan operations over a PlanContext: refresh scheduling,
// queued holder releases, refreshing a plan, the holder release with its
// organisation binding, the fallback that forgets a refused plan, sending a
// plan's effects, and the scheduler task.
//
// The context carries the sensing paths' SensingNode (state, own node id,
// the queued send), the plans component, the pooled send, the organisation
// state reader and the audience binder; tests build it with recording
// sends and a fake binder, the node builds it from its components.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "mesh/sensing/node_ops.h"
#include "mesh/sensing/plan.h"
#include "mesh/sensing/plans.h"
#include "rt/task.h"

namespace zor::mesh::sensing {

// The plans of one node: the two plan locks, the registry, the scheduler,
// the scheduler's wake-up (one stored permit) and its counters.
struct SensingPlans {
  std::mutex binding_lock;  // serialises audience bindings for plan changes
  std::mutex plan_lock;     // serialises plan evaluations
  SensingPlanRegistry registry;
  SensingPlanScheduler scheduler;
  rt::Notify wake;
  PlanSchedulerStats stats;
};

// An organisation-bound plan's audience: the organisation's sensing
// commitment, the proof to attach to each forward, and the organisation
// state the proof was built from.
struct OrgAudienceBinding {
  Id32 root{};
  OrgAudienceProofBytes proof{};
  OrgProofSnapshot snapshot;
  OrgPlanAudience audience() const { return {root, snapshot}; }
};

struct BindOutcome {
  enum class Kind : uint8_t { Bound, NotApplicable, Failed };
  // Why NotApplicable: sensing off or no membership (a release is then
  // deferred), or the commitment differs (a release goes on unbound).
  enum class Why : uint8_t { None, Unavailable, OtherOrganisation };
  Kind kind = Kind::Failed;
  Why why = Why::None;
  std::optional<OrgAudienceBinding> binding;

  static BindOutcome bound(OrgAudienceBinding b) { return {Kind::Bound, Why::None, std::move(b)}; }
  static BindOutcome not_applicable(Why w) { return {Kind::NotApplicable, w, std::nullopt}; }
  static BindOutcome failed() { return {}; }
};

// Builds the binding of a plan: (audience root, interest, origin, whether
// the interest's scope must be exactly Node(origin)).
using OrgAudienceBinder =
    std::function<BindOutcome(const Id32& root, const SensingInterest& interest, uint64_t origin, bool scope_test)>;

struct PlanContext {
  SensingNode sensing;
  std::shared_ptr<SensingPlans> plans;
  SensingSendFn pooled_send;  // the pooled packet path; the queued send when unset
  OrgStateReader org_state;
  OrgAudienceBinder bind;
  // Starts the scheduler task; called at most once, without any lock held.
  std::function<void()> start_task;
};

bool schedule_plan_refresh(const PlanContext& c, const SensingPlanKey& key, uint64_t generation, Duration period,
                           PlanTimerMode mode, std::optional<Instant> lease_expiry, Instant now);

enum class QueueOutcome : uint8_t { Queued, NotHeld, Stopped };
QueueOutcome queue_plan_release(const PlanContext& c, const PlanRelease& release, bool from_task, Instant now);

enum class RefreshOutcome : uint8_t { Refreshed, BindingFailed, Refused, Missing, Stale };
RefreshOutcome refresh_plan(const PlanContext& c, const SensingPlanKey& key, uint64_t generation, Instant now);

void cancel_stale_plan_timer(const PlanContext& c, const SensingPlanKey& key, uint64_t generation);

// Applies one holder release; the release back when it must be queued again.
std::optional<PlanRelease> release_plan_holder(const PlanContext& c, const PlanRelease& release, Instant now);

// Plans, and forgets the plan (its queued releases and timer too) when that
// is refused. The caller holds plan_lock.
SensingPlanOutcome plan_or_forget(const PlanContext& c, const SensingPlanKey& key, const SensingPlanJob& job,
                                  const OrgPlanAudience* audience, bool pooled, Instant now);

// Sends what a plan evaluation left to send: the bound forward with the
// binding's proof (pooled), then one Cancel per key in order.
void send_plan_effects(const PlanContext& c, SensingPlanEffects effects, const OrgAudienceBinding* binding);

// What the scheduler task does next at `now`: end, apply a batch of due
// releases, refresh one due timer (already removed from both maps), or wait
// until an instant (or for a wake-up only).
struct PlanDue {
  enum class Kind : uint8_t { Ended, Releases, Timer, Wait };
  Kind kind = Kind::Ended;
  std::vector<PlanRelease> releases;
  SensingPlanKey key;
  PlanTimer timer;
  std::optional<Instant> wake_at;
};
PlanDue take_plan_due(const PlanContext& c, Instant now);
// Applies one release of a due batch (the task's step for each).
void apply_plan_release(const PlanContext& c, const PlanRelease& release, Instant now);
// Refreshes a due timer and reschedules it by the outcome; false when the
// scheduler was stopped meanwhile.
bool refresh_due_timer(const PlanContext& c, const SensingPlanKey& key, const PlanTimer& timer, Instant now);
// One whole step at `now` (what the task does between two yields); the
// kind taken.
PlanDue::Kind plan_scheduler_step(const PlanContext& c, Instant now);

// The scheduler task. `acquire` gives the node's plan context, or nothing
// once the node is gone; the task holds it only while it works, never while
// it waits. Ends when the node is gone, the scheduler stopped or `stop` is
// cancelled.
using PlanContextSource = std::function<std::shared_ptr<const PlanContext>()>;
rt::Task<void> sensing_plan_scheduler_loop(PlanContextSource acquire, std::shared_ptr<SensingPlans> plans,
                                           rt::CancellationToken stop);

}  // namespace zor::mesh::sensing
