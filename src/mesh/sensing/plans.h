// The node's sensing plans: the registry of plans and their holders, and
// the scheduler of their refresh timers and queued holder releases.
//
// A plan is held by up to 64 holders (the provider items of organisation
// capability bindings), each asking for an interval; the plan follows the
// smallest. The registry keeps at most 256 plans. Each plan has one refresh
// timer that re-runs it before its lease runs out at the origin, and holder
// releases are gathered and applied together after half a lease.
//
// Plain structures, each behind its own mutex, on injected instants; every
// deadline saturates at the end of time, so a huge period or lease never
// stops the scheduler task. Lock order: binding_lock, plan_lock, the
// registry mutex, then the sensing locks of mesh/sensing/locks.h; the
// scheduler mutex is taken under plan_lock but never under the registry's.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/duration.h"
#include "mesh/sensing/instant.h"
#include "mesh/sensing/plan.h"
#include "rt/sync.h"

namespace zor::mesh::sensing {

struct SensingPlanKey {
  bool sensed = false;  // Sensed (the streams of `origin`) or Unsensed
  uint64_t origin = 0;  // Sensed only
  Id32 audience_root{};
  Id32 binding_tag{};

  static SensingPlanKey unsensed(const Id32& root, const Id32& tag) { return {false, 0, root, tag}; }
  static SensingPlanKey sensed_from(uint64_t origin, const Id32& root, const Id32& tag) {
    return {true, origin, root, tag};
  }
  friend bool operator==(const SensingPlanKey&, const SensingPlanKey&) = default;
};

struct SensingPlanKeyHash {
  size_t operator()(const SensingPlanKey& k) const noexcept;
};

struct SensingPlan {
  std::shared_ptr<const SensingInterest> interest;
  Duration interval;
  std::map<uint64_t, std::optional<Duration>> holders;
  uint64_t generation = 0;
  bool bound = false;
};

class SensingPlanRegistry {
 public:
  static constexpr size_t kMaxPlans = 256;
  static constexpr size_t kMaxHolders = 64;

  struct Snapshot {
    Duration interval;
    std::shared_ptr<const SensingInterest> interest;
    uint64_t generation = 0;
    size_t holders = 0;
    bool bound = false;
  };

  // Removes the holder; Idle, Withdraw (last holder: the plan goes) or
  // Update (the plan's interval rose to the smallest left).
  SensingPlanJob remove_holder(const SensingPlanKey& key, uint64_t holder);
  // The same answer without changing anything.
  SensingPlanJob preview_remove_holder(const SensingPlanKey& key, uint64_t holder) const;
  std::optional<Snapshot> snapshot(const SensingPlanKey& key) const;
  // The plan's generation when the holder is registered in it.
  std::optional<uint64_t> holds(const SensingPlanKey& key, uint64_t holder) const;
  // Update with the plan's interest and interval; nothing without a plan.
  std::optional<SensingPlanJob> current_job(const SensingPlanKey& key) const;
  // Removes the plan; true when it still had holders.
  bool forget(const SensingPlanKey& key);
  // Whether the key's plan exists with this generation.
  bool has_generation(const SensingPlanKey& key, uint64_t generation) const;

  // Registers (or re-registers) a holder with its interval, creating the
  // plan when needed. The plan's interval becomes the smallest of its
  // holders'. Refused when a new plan would pass 256 plans, a new holder 64
  // holders, or no generation is left.
  enum class Acquire : uint8_t { Created, Joined, PlansFull, HoldersFull, GenerationsExhausted };
  struct Acquired {
    Acquire result = Acquire::Created;
    uint64_t generation = 0;
    SensingPlanJob job;  // Declare (new plan), Update (interval fell) or Idle
  };
  Acquired add_holder(const SensingPlanKey& key, std::shared_ptr<const SensingInterest> interest, uint64_t holder,
                      std::optional<Duration> interval, bool bound);

  // The first half of registering a holder: whether the key's plan exists
  // (and is bound, with its interval and generation) and a freshly drawn
  // value, the holder's id and a new plan's generation. Refused at 256
  // plans, 64 holders or an exhausted counter (each counted).
  struct Prepared {
    Acquire result = Acquire::Created;
    bool bound = false;
    uint64_t drawn = 0;
    uint64_t generation = 0;
    Duration interval;
  };
  Prepared prepare_hold(const SensingPlanKey& key);
  // The second half, once the plan was evaluated: records the holder (the
  // plan's interval falls to `interval` when shorter) or enters the plan.
  void commit_hold(const SensingPlanKey& key, std::shared_ptr<const SensingInterest> interest, uint64_t holder,
                   Duration interval, uint64_t generation, bool bound);

  size_t size() const;
  // For tests: the next generation a new plan takes.
  void set_next_generation(uint64_t g) { next_generation_.store(g); }

  std::atomic<uint64_t> plans_full{0};
  std::atomic<uint64_t> holders_full{0};
  std::atomic<uint64_t> generations_exhausted{0};
  std::atomic<uint64_t> release_refused{0};
  std::atomic<uint64_t> release_deferred{0};
  std::atomic<uint64_t> plans_forgotten_held{0};

 private:
  mutable std::mutex mu_;
  std::unordered_map<SensingPlanKey, SensingPlan, SensingPlanKeyHash> plans_;
  std::atomic<uint64_t> next_generation_{1};
};

struct PlanRelease {
  SensingPlanKey key;
  uint64_t holder = 0;
  uint64_t generation = 0;
  uint64_t token = 0;  // carried along for the holder
};

struct PlanTimer {
  Instant deadline = 0;
  uint64_t sequence = 0;
  uint64_t generation = 0;
  Duration period;
  std::optional<Instant> lease_expiry;
};

enum class PlanTimerMode : uint8_t { Next, Ensure, Retry };

struct PlanSchedulerStats {
  std::atomic<uint64_t> refresh_planned{0};
  std::atomic<uint64_t> refresh_plan_missing{0};
  std::atomic<uint64_t> refresh_stale{0};
  std::atomic<uint64_t> refresh_binding_failed{0};
  std::atomic<uint64_t> refresh_refused{0};
  std::atomic<uint64_t> refresh_fallback{0};
  std::atomic<uint64_t> plans_changed{0};
  std::atomic<uint64_t> timer_limit_reached{0};
  std::atomic<uint64_t> timer_older_generation{0};
  std::atomic<uint64_t> timer_created_on_demand{0};
  std::atomic<uint64_t> releases_seen{0};
  std::atomic<uint64_t> releases_applied{0};
  std::atomic<uint64_t> releases_discarded{0};
  std::atomic<uint64_t> releases_after_stop{0};
  std::atomic<uint64_t> release_queue_full{0};
};

// The timers and the release queue; the owner holds `mu` around every use.
struct SensingPlanScheduler {
  std::mutex mu;
  std::vector<PlanRelease> releases;
  std::optional<Instant> release_deadline;
  std::unordered_map<SensingPlanKey, PlanTimer, SensingPlanKeyHash> timers;
  std::map<std::pair<Instant, uint64_t>, SensingPlanKey> timer_order;
  uint64_t next_sequence = 0;
  bool task_started = false;
  std::optional<rt::CancellationToken> task_stop;  // ends the task once started
  bool stopped = false;
  uint64_t release_limit = 4096;
  uint64_t timer_limit = 4096;

  // The earlier of the first timer's deadline and the release deadline.
  std::optional<Instant> next_wakeup() const;
  // Removes the key's timer from both maps; true when there was one.
  bool remove_timer(const SensingPlanKey& key);
  // Sets `stopped` and empties everything; the task's stop token when the
  // task was started (the caller cancels it).
  std::optional<rt::CancellationToken> stop();
};

// Half a duration, an odd second's half carried into the nanoseconds.
Duration half_duration(Duration d);
// How long a retry waits: half the period, or half the time left on a lease
// that has not lapsed when that is shorter; at least 1 ms.
Duration plan_retry_delay(Duration period, std::optional<Instant> lease_expiry, Instant now);
// How long releases wait before they are applied: half the lease, or 1 ms
// for a lease under 2 s whose half is at most 1 ms.
Duration plan_release_delay(Duration lease);

}  // namespace zor::mesh::sensing
