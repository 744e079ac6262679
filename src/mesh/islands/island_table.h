// IslandTable: the island topology fold (kind 4). Every node folds the
// island records it publishes and the ones its peers send into one table,
// from which island matching reads.
//
// Shape: the house fold parts keyed by island id (see IslandFold). A host
// always publishes its own islands (a record whose host is not its
// publisher is rejected), so the fold's by-publisher index is the by-host
// index.
//
// Rules: a record with generation 0 is refused before the lock is taken
// (FoldApplyError::InvalidGeneration); a record whose host is not its
// publisher, or whose load is not a finite number, is rejected; while an
// entry of one publisher is stored for an id, records of any other
// publisher for that id are rejected (also after the entry's expiry, until
// the sweep removes it), and a record of the same publisher replaces the
// entry only with a higher generation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "mesh/islands/island_fold.h"
#include "mesh/islands/island_records.h"

namespace zor::mesh {

using IslandEntry = capability::FoldEntry<IslandTopology>;

class IslandTable {
public:
    Result<ApplyOutcome, capability::FoldApplyError> apply_topology(const identity::FoldEnvelopeHeader& header,
                                                                    IslandTopology topology,
                                                                    capability::FoldInstant now);

    std::optional<IslandEntry> get(uint64_t island) const { return fold_.get(island); }
    // Every entry, expired ones the sweep has not yet removed included.
    std::vector<IslandEntry> entries() const { return fold_.entries(); }
    std::vector<uint64_t> islands_of_host(uint64_t host) const { return fold_.islands_of_publisher(host); }
    size_t size() const { return fold_.size(); }

    // One expiry pass at `now` (entries whose expiry is at or before it go);
    // returns how many went.
    size_t sweep_expired(capability::FoldInstant now) { return fold_.sweep_expired(now); }
    // Starts the table's expiry sweeper in `scope`; see IslandFold.
    void spawn_sweeper(const rt::TaskScope& scope, std::chrono::nanoseconds period = capability::kExpirySweepPeriod) {
        fold_.spawn_sweeper(scope, period);
    }

    capability::FoldCounts stats() const { return fold_.stats(); }
    const IslandFold<IslandTopology>::Parts& parts() const { return fold_.parts(); }

private:
    IslandFold<IslandTopology> fold_{capability::kIslandFoldDefaultTtl};
};

}  // namespace zor::mesh
