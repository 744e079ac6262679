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

// The reads (get, entries, size), the sweep, the sweeper and the counters
// are the fold's own (see IslandFold).
class IslandTable : public IslandFold<IslandTopology> {
public:
    IslandTable() : IslandFold(capability::kIslandFoldDefaultTtl) {}

    Result<ApplyOutcome, capability::FoldApplyError> apply_topology(const identity::FoldEnvelopeHeader& header,
                                                                    IslandTopology topology,
                                                                    capability::FoldInstant now);

    std::vector<uint64_t> islands_of_host(uint64_t host) const { return islands_of_publisher(host); }
};

}  // namespace zor::mesh
