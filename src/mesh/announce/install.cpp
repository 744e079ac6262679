#include "mesh/announce/install.h"

#include "base/duration.h"
#include "mesh/capability_state.h"
#include "mesh/config.h"
#include "mesh/nat_state.h"
#include "mesh/node.h"
#include "mesh/node_core.h"
#include "mesh/rpc_state.h"

namespace zor::mesh {

void install_announcements(const MeshNode& node) {
    const size_t shards = node.core()->shard_count;
    CapabilityState& caps = *node.capabilities();
    caps.announce = std::make_shared<AnnounceState>(wall_micros());
    caps.announcement_seen = std::make_shared<AnnouncementSeen>(shards);
    const AnnouncementBounds& bounds = node.core()->config.announcement_bounds;
    caps.relayed_announcements =
        std::make_shared<RelayedAnnouncements>(shards, honoured_ttl_secs(UINT32_MAX, bounds.ttl_ceiling));
    caps.relayed_origins =
        std::make_shared<RelayedOrigins>(bounds.relayed_origins_per_peer, bounds.relayed_origins_total);
    caps.announce_counters = std::make_shared<AnnounceCounters>();
    node.rpc()->rpc_services = caps.announce->services;
    if (const auto& reflex = node.core()->config.reflex_override) node.nat()->set_override(*reflex, monotonic_nanos());
}

}  // namespace zor::mesh
