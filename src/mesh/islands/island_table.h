// IslandTable: the island topology fold (kind 4). Every node folds the
// island records it publishes and the ones its peers send into one table,
// from which island matching reads.
//
// Shape: one reader-writer lock over `by_id` (island id -> entry) and
// `by_host` (host node id -> its island ids; a host whose set empties is
// removed). Applies and the expiry sweep take it for writing, readers for
// reading; nothing is awaited under it.
//
// Rules: a record with sequence 0 is refused before the lock is taken
// (ZeroSeq); a record whose host is not its publisher, or whose load is
// not a finite number, is rejected; while an entry of one publisher is
// stored for an id, records of any other publisher for that id are
// rejected (also after the entry's expiry, until the sweep removes it),
// and a record of the same publisher replaces the entry only with a higher
// sequence.
//
// Instants are monotonic nanoseconds passed in by the caller.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "mesh/islands/island_records.h"

namespace zor::mesh {

struct IslandEntry {
    IslandTopology topology;
    uint64_t applied_at_ns = 0;  // monotonic
    uint64_t expires_at_ns = 0;  // monotonic; see fold_entry_expiry
    uint64_t origin = 0;         // the publishing node
    uint64_t seq = 0;
};

class IslandTable {
public:
    Result<ApplyOutcome, ZeroSeq> apply_topology(const identity::FoldEnvelopeHeader& header, IslandTopology topology,
                                                 uint64_t now_mono_ns);

    std::optional<IslandEntry> get(uint64_t island) const;
    // Every entry, expired ones the sweep has not yet removed included.
    std::vector<IslandEntry> entries() const;
    std::vector<uint64_t> islands_of_host(uint64_t host) const;
    size_t size() const;

    // Removes the entries whose expiry is not after `now_mono_ns`, at most
    // 1024 per hold of the lock; returns how many went.
    size_t sweep_expired(uint64_t now_mono_ns);

    IslandFoldStats stats() const { return counters_.snapshot(); }

private:
    void unindex(uint64_t host, uint64_t island);

    mutable std::shared_mutex mu_;
    std::unordered_map<uint64_t, IslandEntry> by_id_;                         // guarded by mu_
    std::unordered_map<uint64_t, std::unordered_set<uint64_t>> by_host_;      // guarded by mu_
    IslandFoldCounters counters_;
};

}  // namespace zor::mesh
