#include "mesh/loops/maintenance_sweep.h"

#include <functional>

#include "mesh/announce/intake_tables.h"
#include "mesh/announce/relayed_origins.h"
#include "mesh/capability_state.h"
#include "mesh/loops/periodic.h"
#include "mesh/node.h"
#include "mesh/node_core.h"
#include "mesh/org/discovery_table.h"
#include "mesh/org_state.h"
#include "mesh/route/forwarding.h"
#include "mesh/route/proximity_graph.h"
#include "mesh/routing.h"

namespace zor::mesh {

MaintenanceTables MaintenanceTables::of(const MeshNode& node) {
    MaintenanceTables t;
    if (node.capabilities()) {
        t.announcement_seen = node.capabilities()->announcement_seen;
        t.capabilities = node.capabilities();
    }
    if (node.org()) {
        t.discovery = node.org()->discovery;
        t.notifier = node.org()->discovery_notifier;
    }
    if (node.routing()) {
        t.discovered = node.routing()->discovered;
        if (node.routing()->graph) t.discovered_idle = node.routing()->graph->settings().node_ttl;
    }
    t.seen_lifetime = node.core()->config.timings.announcement_seen_lifetime;
    return t;
}

MaintenanceRemoved maintenance_sweep_pass(const MaintenanceTables& tables, std::uint64_t mono_ns,
                                          std::uint64_t wall_secs) {
    MaintenanceRemoved removed;
    if (tables.capabilities && tables.capabilities->relayed_origins) {
        const CapabilityState& caps = *tables.capabilities;
        for (const uint64_t origin : caps.relayed_origins->expire(mono_ns)) {
            drop_relayed_origin(caps, origin, false);
            ++removed.relayed_origins;
        }
        if (caps.announce_counters)
            caps.announce_counters->relayed_expired.fetch_add(removed.relayed_origins, std::memory_order_relaxed);
    }
    if (tables.announcement_seen)
        removed.seen = tables.announcement_seen->sweep(mono_ns, tables.seen_lifetime.as_nanos_saturating());
    if (tables.discovery && tables.notifier) sweep_org_discovery(*tables.discovery, *tables.notifier, wall_secs);
    if (tables.discovered)
        removed.discovered = tables.discovered->sweep(mono_ns, tables.discovered_idle.as_nanos_saturating());
    return removed;
}

rt::Task<void> maintenance_sweep_loop(MaintenanceTables tables, Duration period, rt::CancellationToken stop) {
    std::function<rt::Task<void>()> pass = [tables = std::move(tables)]() -> rt::Task<void> {
        (void)maintenance_sweep_pass(tables, monotonic_nanos(), wall_nanos() / 1'000'000'000);
        co_return;
    };
    auto loop = loops::run_periodic(std::move(stop), period, std::move(pass));
    co_await std::move(loop);
}

}  // namespace zor::mesh
