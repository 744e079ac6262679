// The maintenance sweep: the node's tables that grow with what it hears and
// whose entries do not leave by themselves, aged out once per
// `capability_gc_interval` (60 s by default) from the node's start:
//   1. `announcement_seen`: entries accepted the seen lifetime (600 s) or
//      longer ago;
//   2. the organisation discovery table: `expire` at the wall clock in whole
//      seconds, the generation published only when it moved (a backstop for
//      the table's own expiry loop; same lock order: commit lock, then the
//      table);
//   3. `DiscoveredNodeTable`: nodes last heard strictly longer ago than the
//      proximity graph's node lifetime, each one counted as an eviction;
//   4. the relayed origins whose hold ended, with whatever of them the fold,
//      the seen and the relayed tables still keep (counted in the
//      announcement counters' `relayed_expired`).
// Elapsed times are saturating differences: an instant later than now
// counts as nothing elapsed. A pass never yields and holds one shard lock
// at a time.
#pragma once

#include <cstdint>
#include <memory>

#include "base/duration.h"
#include "rt/sync.h"
#include "rt/task.h"

namespace zor::mesh {

class MeshNode;
class AnnouncementSeen;
class OrgDiscoveryTable;
struct OrgDiscoveryNotifier;
class DiscoveredNodeTable;
struct CapabilityState;

// What the sweep holds of the node; a missing table is skipped.
struct MaintenanceTables {
    std::shared_ptr<AnnouncementSeen> announcement_seen;
    std::shared_ptr<OrgDiscoveryTable> discovery;
    std::shared_ptr<OrgDiscoveryNotifier> notifier;
    std::shared_ptr<DiscoveredNodeTable> discovered;
    std::shared_ptr<CapabilityState> capabilities;  // its relayed origins
    Duration seen_lifetime = Duration::from_secs(600);
    Duration discovered_idle = Duration::from_secs(30);

    static MaintenanceTables of(const MeshNode& node);
};

// How many entries one pass removed from the first, third and fourth tables.
struct MaintenanceRemoved {
    std::size_t seen = 0;
    std::size_t discovered = 0;
    std::size_t relayed_origins = 0;
};

// One pass at monotonic `mono_ns` and wall-clock `wall_secs` (Unix seconds).
MaintenanceRemoved maintenance_sweep_pass(const MaintenanceTables& tables, std::uint64_t mono_ns,
                                          std::uint64_t wall_secs);

// A pass per tick of `period` until `stop` (loops/periodic.h).
rt::Task<void> maintenance_sweep_loop(MaintenanceTables tables, Duration period, rt::CancellationToken stop);

}  // namespace zor::mesh
