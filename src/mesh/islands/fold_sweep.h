// The expiry sweep both island folds share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <shared_mutex>

#include "mesh/islands/island_records.h"

namespace zor::mesh {

// Removes from `map` (id -> entry with `expires_at_ns`) every entry whose
// expiry is not after `now_mono_ns`, calling unindex(id, entry) for each
// before it goes. Holds `mu` for writing over at most 1024 removals at a
// time, so readers get in between batches. Counts each removal in
// `entries` and `expired`, and advances `changes` once per batch that
// removed anything.
template <class Map, class Unindex>
size_t sweep_expired_entries(std::shared_mutex& mu, Map& map, IslandFoldCounters& counters, uint64_t now_mono_ns,
                             Unindex&& unindex) {
    constexpr size_t kBatch = 1024;
    size_t total = 0;
    for (;;) {
        std::unique_lock lock(mu);
        size_t batch = 0;
        for (auto it = map.begin(); it != map.end() && batch < kBatch;) {
            if (it->second.expires_at_ns > now_mono_ns) {
                ++it;
                continue;
            }
            unindex(it->first, it->second);
            it = map.erase(it);
            ++batch;
        }
        if (batch > 0) {
            counters.entries.fetch_sub(batch, std::memory_order_relaxed);
            counters.expired.fetch_add(batch, std::memory_order_relaxed);
            counters.changes.fetch_add(1, std::memory_order_relaxed);
        }
        total += batch;
        if (batch < kBatch) return total;
    }
}

}  // namespace zor::mesh
