// IslandSequenceTable: the sequence numbers this node signs its island
// records with, one counter per (record kind, record id): 4 for island
// topology, 3 for reservations and releases.
//
// A counter is seeded from the wall clock in microseconds when its key is
// first used (or used again after pruning), then counts up by one. A node
// that restarts therefore continues above the sequences it signed before,
// and its peers' folds, which keep the higher sequence of a publisher,
// take its new records at once instead of holding its older ones until
// they expire. A clock reading before 1970 seeds at 1.
//
// Shape: a sharded map (kind, id) -> {sequence, last use (wall clock
// microseconds)}; a request holds one shard's write lock. Never called
// under a fold table's lock.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/duration.h"
#include "base/sharded_map.h"

namespace zor::mesh {

class IslandSequenceTable {
public:
    // Counters idle at least this long are pruned.
    static constexpr Duration kMaxIdle = Duration::from_secs(3600);

    explicit IslandSequenceTable(size_t shard_count);
    IslandSequenceTable();  // default sharding

    // The next sequence for (kind, id): max(1, now_wall_us) on first use,
    // then one more than the last. Distinct for concurrent callers.
    uint64_t next_fold_seq(uint16_t kind, uint64_t id, uint64_t now_wall_us);

    // Removes the counters last used strictly before now_wall_us - max_idle
    // (a cutoff of 0 when the clock reads less than max_idle after 1970);
    // returns how many went. A removed key is seeded afresh on its next use.
    size_t prune(uint64_t now_wall_us, Duration max_idle = kMaxIdle);

    size_t size() const { return counters_.len(); }

private:
    struct Key {
        uint16_t kind = 0;
        uint64_t id = 0;
        friend bool operator==(const Key&, const Key&) = default;
    };
    struct KeyHash {
        size_t operator()(const Key& k) const noexcept;
    };
    struct Counter {
        uint64_t sequence = 0;
        uint64_t last_use_us = 0;
    };
    ShardedMap<Key, Counter, KeyHash> counters_;
};

}  // namespace zor::mesh
