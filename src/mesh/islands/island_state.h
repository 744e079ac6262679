// IslandState: a node's island folds and what its island operations share:
// the topology table (kind 4), the reservation table (kind 3), the sequence
// counters its own records are signed with, the set of hosts excluded from
// matching, and the host filter.
//
// The host filter turns a match's host criteria (tags, tag groups, region)
// into the node ids that fit. A node installs one over its capability fold
// (island_ops.h), so only hosts that announced themselves are matched. The
// folds used alone, without a filter: criteria without host fields admit
// every host and criteria with any host field admit none.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_set>

#include "base/swap_slot.h"
#include "mesh/islands/island_match.h"
#include "mesh/islands/island_sequence.h"
#include "mesh/islands/island_table.h"
#include "mesh/islands/reservation_table.h"

namespace zor::mesh {

using HostSet = std::unordered_set<uint64_t>;
// The hosts the criteria's host filter admits; nothing: every host.
using HostFilter = std::function<std::optional<HostSet>(const GangCriteria&)>;

struct IslandState {
    explicit IslandState(size_t shards)
        : islands(std::make_shared<IslandTable>()),
          reservations(std::make_shared<ReservationTable>()),
          sequences(std::make_shared<IslandSequenceTable>(shards)) {}

    std::shared_ptr<IslandTable> islands;
    std::shared_ptr<ReservationTable> reservations;
    std::shared_ptr<IslandSequenceTable> sequences;
    SwapSlot<HostSet> excluded_hosts;  // empty slot: none excluded
    SwapSlot<HostFilter> host_filter;  // empty slot: see the top of this file
    // Records this node sent to peers (publications and reservations).
    std::atomic<uint64_t> records_sent{0};
};

// The hosts a match may take islands from: the host filter's answer (or
// every host the fold names) less the excluded ones.
HostSet island_hosts(const IslandState& state, const GangCriteria& criteria);

}  // namespace zor::mesh
