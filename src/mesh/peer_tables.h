// The small lookups and the purge the connection, NAT and subnet paths run
// over the node's tables keyed by a peer's node id. Each is one pass over
// one table under its per-shard locks and returns a copy.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <utility>

#include "base/duration.h"
#include "base/sharded_map.h"
#include "base/socket_addr.h"

namespace zor::mesh {

// An entry of a table whose payload goes stale: state 0 empty, 1 present,
// 2 gone; a validity flag; the monotonic instant of its last update; what
// it hands out.
struct TimedPeerEntry {
    uint8_t state = 0;
    bool valid = false;
    uint64_t updated_ns = 0;  // monotonic
    uint64_t value = 0;
    SocketAddr addr;
    uint32_t extra = 0;
};

struct TimedPeerTable {
    explicit TimedPeerTable(size_t shards, Duration max_age_in) : entries(shards), max_age(max_age_in) {}
    ShardedMap<uint64_t, TimedPeerEntry> entries;
    Duration max_age;
};

struct FreshPeerPayload {
    uint64_t value = 0;
    SocketAddr addr;
    uint32_t extra = 0;
    friend bool operator==(const FreshPeerPayload&, const FreshPeerPayload&) = default;
};

// The node's payload when its entry is present, valid and not older than
// the table's maximum age at `now_ns` (an age exactly equal is fresh; an
// update stamped after `now_ns` counts as age 0); otherwise nothing.
std::optional<FreshPeerPayload> fresh_peer_entry(const TimedPeerTable& table, uint64_t node_id, uint64_t now_ns);

// Removes every entry whose key names `node_id` first, shard by shard
// (entries added to a shard after it was visited survive).
template <class V, class H>
void purge_node_entries(ShardedMap<std::pair<uint64_t, uint64_t>, V, H>& table, uint64_t node_id) {
    table.retain([node_id](const std::pair<uint64_t, uint64_t>& key, const V&) { return key.first != node_id; });
}

// The first 64-bit field of the entry for a 32-byte identifier.
template <class V, class H>
std::optional<uint64_t> lookup_by_identifier(const ShardedMap<std::array<uint8_t, 32>, V, H>& table,
                                             const std::array<uint8_t, 32>& id) {
    return table.read(id, [](const V& v) { return static_cast<uint64_t>(v.first_field()); });
}

}  // namespace zor::mesh
