// SensingState: one component of a mesh node. Sensing interests, attestations and plans.
// A node holds it by shared pointer; tasks that work on it hold their own.
//
// Each structure sits behind its own mutex, taken in the order of
// mesh/sensing/locks.h. No sensing lock is held across a co_await or while
// a packet is sent: callers copy what they send, unlock, then send.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/duration.h"
#include "rt/sync.h"
#include "mesh/sensing/engine.h"
#include "mesh/sensing/expectations.h"
#include "mesh/sensing/org_audience_tables.h"
#include "mesh/sensing/org_delivery.h"
#include "mesh/sensing/provider.h"
#include "mesh/sensing/replay_cache.h"
#include "mesh/sensing/scheduler.h"
#include "mesh/sensing/stats.h"
#include "mesh/sensing/table.h"
#include "mesh/sensing/throttle.h"

namespace zor::mesh {

namespace sensing {
struct SensingPlans;
class InterestLookupPacing;
}

// The provider side: the delivery engine (absent until the node delivers
// sensing) and the interest registrations made here, per (name, interest
// id), with the origins each was made for (the first is the assignment,
// the rest the backups).
struct SensingProviderState {
  struct Registration {
    sensing::SensingInterest interest;
    std::vector<uint64_t> origins;
    // How many of `origins`, from the front, are assigned (serving now);
    // the rest are backups.
    size_t assigned = 1;
  };
  std::optional<sensing::SensingDeliveryEngine> engine;
  std::map<std::pair<std::string, sensing::InterestId>, Registration> interest_registrations;

  // Drops the registrations none of whose origins still has a live
  // subscription in the engine's table; returns how many went.
  size_t drop_unsubscribed_registrations(sensing::Instant now);
};

// A local interest this node registered at a peer: its stream is followed
// from whichever origin answers, until `expires_at`.
struct SensingLease {
  sensing::SensingInterest interest;
  Duration interval;
  sensing::Instant expires_at = 0;
};

struct SensingState {
  // Defaults of the node settings; the node's build sets them from its
  // configuration before any task starts, and they stay fixed afterwards.
  bool enabled = false;
  uint64_t max_streams_per_subscriber = 512;
  uint32_t continuity_miss_count = 3;
  Duration sensing_lease = Duration::from_secs(30);
  sensing::Id32 audience_id{};  // the subject of this node's Audience subscriptions

  std::mutex plan_mu;  // sensing_plan_lock

  std::mutex table_mu;
  sensing::SensingTable table{max_streams_per_subscriber};

  std::mutex cache_mu;
  sensing::SensingReplayCache cache;

  std::mutex scheduler_mu;
  std::optional<sensing::SensingEmissionScheduler> scheduler;  // absent: this node originates nothing

  std::mutex provider_mu;
  SensingProviderState provider;

  std::mutex leases_mu;
  std::map<std::pair<std::string, sensing::InterestId>, SensingLease> interest_leases;

  // The last floor notice received per (name, interest id), at most
  // kMaxFloorNotices keys (a notice for a further key is acted on, not kept).
  static constexpr size_t kMaxFloorNotices = 4096;
  std::mutex notices_mu;
  std::map<std::pair<std::string, sensing::InterestId>, sensing::SignedSensingAttestation> floor_notices;

  // Attestations awaited for an audience this node serves.
  std::mutex expectations_mu;
  sensing::AudienceExpectations expectations;

  // Wakes the emission task to recompute its deadline.
  rt::Notify wake;

  sensing::SensingForwardThrottle throttle;  // locks itself
  // The providers of this node's own streams, per name (locks itself).
  sensing::SensingProviderRegistry providers;
  sensing::SensingStats stats;
  // Raised whenever a followed stream's observable state changes; read as
  // the revision of the attestations this node makes.
  std::atomic<uint64_t> sensing_changed{0};

  // The members of organisation audiences following this node's streams
  // (absent until the first is admitted).
  std::mutex org_delivery_mu;
  std::optional<sensing::OrgAudienceDelivery> org_delivery;
  // The node's sensing plans (registry, scheduler, plan locks); set when
  // the node is built with sensing on.
  std::shared_ptr<sensing::SensingPlans> plans;
  // The pacing of the interest lookups that follow folded announcements.
  std::shared_ptr<sensing::InterestLookupPacing> lookup_pacing;

  // The organisation audiences this node's leases hold (active, pending,
  // membership; each table locks itself, taken alone) and the binding slots
  // that give each lease its owner id.
  std::shared_ptr<sensing::OrgAudienceTables> org_audiences = std::make_shared<sensing::OrgAudienceTables>();
  std::shared_ptr<sensing::OrgBindingSlots> binding_slots = std::make_shared<sensing::OrgBindingSlots>();

  // Wakes every task waiting for `sensing_changed` to move
  // (mesh/sensing/change_watch.h).
  rt::Notify changed_watchers;

  void bump_changed() {
    sensing_changed.fetch_add(1, std::memory_order_acq_rel);
    changed_watchers.notify_waiters();
  }
};

}  // namespace zor::mesh
