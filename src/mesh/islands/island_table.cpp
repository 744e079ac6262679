#include "mesh/islands/island_table.h"

#include <cmath>

namespace zor::mesh {

Result<ApplyOutcome, capability::FoldApplyError> IslandTable::apply_topology(
    const identity::FoldEnvelopeHeader& header, IslandTopology topology, capability::FoldInstant now) {
    const uint64_t island = topology.id;
    const bool sound = topology.host == header.node_id && std::isfinite(topology.load);
    return apply(header, island, std::move(topology), now, [&](const IslandEntry* current, const IslandTopology&) {
        if (!sound) return false;
        return current == nullptr || (current->publisher == header.node_id && header.sequence > current->generation);
    });
}

}  // namespace zor::mesh
