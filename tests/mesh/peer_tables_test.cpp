// Lookups and the purge over the node's peer-keyed tables.
#include "mesh/peer_tables.h"

#include <gtest/gtest.h>

namespace zor::mesh {
namespace peer_tables_test {

TEST(PeerTables, AFreshEntryIsHandedOutUpToItsMaximumAgeExactly) {
    TimedPeerTable t(4, Duration::from_secs(10));
    const SocketAddr at = SocketAddr::v4({10, 0, 0, 7}, 4000);
    const uint64_t t0 = 1'000'000'000;
    t.entries.insert(1, TimedPeerEntry{1, true, t0, 42, at, 9});
    t.entries.insert(2, TimedPeerEntry{2, true, t0, 42, at, 9});   // gone
    t.entries.insert(3, TimedPeerEntry{1, false, t0, 42, at, 9});  // not valid
    t.entries.insert(4, TimedPeerEntry{0, true, t0, 42, at, 9});   // empty
    const FreshPeerPayload want{42, at, 9};
    EXPECT_EQ(fresh_peer_entry(t, 1, t0 + 10'000'000'000), want);
    EXPECT_FALSE(fresh_peer_entry(t, 1, t0 + 10'000'000'001).has_value());
    EXPECT_EQ(fresh_peer_entry(t, 1, t0 - 5), want);  // stamped after now: age 0
    for (uint64_t id : {2, 3, 4, 5}) EXPECT_FALSE(fresh_peer_entry(t, id, t0).has_value()) << id;
}

TEST(PeerTables, PurgeRemovesEveryEntryOfTheNodeOnly) {
    ShardedMap<std::pair<uint64_t, uint64_t>, int> pairs(4);
    pairs.insert({0xA, 1}, 1);
    pairs.insert({0xA, 2}, 2);
    pairs.insert({0xB, 1}, 3);
    purge_node_entries(pairs, 0xA);
    EXPECT_EQ(pairs.len(), 1u);
    EXPECT_TRUE(pairs.contains({0xB, 1}));
}

struct ByEntity {
    uint64_t node = 0;
    uint64_t first_field() const { return node; }
};

TEST(PeerTables, LookupByIdentifierReturnsTheFirstField) {
    ShardedMap<std::array<uint8_t, 32>, ByEntity> t(4);
    std::array<uint8_t, 32> id{};
    id[0] = 7;
    t.insert(id, ByEntity{99});
    EXPECT_EQ(lookup_by_identifier(t, id), 99u);
    id[0] = 8;
    EXPECT_FALSE(lookup_by_identifier(t, id).has_value());
}

}  // namespace peer_tables_test
}  // namespace zor::mesh
