#include "mesh/islands/island_sequence.h"

#include <algorithm>
#include <array>

#include "base/endian.h"
#include "base/hash.h"
#include "platform/cpu.h"

namespace zor::mesh {

size_t IslandSequenceTable::KeyHash::operator()(const Key& k) const noexcept {
    std::array<uint8_t, 10> b;
    store_le(b.data(), k.kind);
    store_le(b.data() + 2, k.id);
    return static_cast<size_t>(xxh3_64(b));
}

IslandSequenceTable::IslandSequenceTable(size_t shard_count) : counters_(shard_count) {}
IslandSequenceTable::IslandSequenceTable() : IslandSequenceTable(platform::default_shard_count()) {}

uint64_t IslandSequenceTable::next_fold_seq(uint16_t kind, uint64_t id, uint64_t now_wall_us) {
    return counters_.entry(Key{kind, id}, [&](auto& e) {
        Counter& c = e.or_insert_with([&] {
            // The seed is the value before the first increment.
            return Counter{std::max<uint64_t>(now_wall_us, 1) - 1, now_wall_us};
        });
        c.last_use_us = now_wall_us;
        // 2^64 - 1 sequences cannot be used up; saturate rather than wrap to 0.
        if (c.sequence != UINT64_MAX) ++c.sequence;
        return c.sequence;
    });
}

size_t IslandSequenceTable::prune(uint64_t now_wall_us, Duration max_idle) {
    const uint64_t idle_us = max_idle.as_nanos_saturating() / 1000;
    const uint64_t cutoff = now_wall_us > idle_us ? now_wall_us - idle_us : 0;
    size_t removed = 0;
    counters_.retain([&](const Key&, const Counter& c) {
        if (c.last_use_us >= cutoff) return true;
        ++removed;
        return false;
    });
    return removed;
}

}  // namespace zor::mesh
