#include "mesh/islands/island_match.h"

#include <gtest/gtest.h>

namespace zor::mesh {
namespace islands_island_match_test {

IslandTopology island(uint64_t id, float load, uint64_t host = 50, std::vector<std::string> caps = {},
                      std::vector<uint32_t> units = {1}, uint32_t p50 = 100) {
    return IslandTopology{id, std::move(units), host, std::move(caps), load, p50};
}

GangCriteria with_policy(std::optional<std::string_view> text, std::optional<float> target = std::nullopt) {
    GangCriteria c;
    c.selection = parse_selection_policy(text, target).value();
    return c;
}

const std::unordered_set<uint64_t> kHosts{50, 51};

TEST(IslandMatch, TheFourPoliciesOrderLoads) {
    const std::vector<IslandTopology> islands{island(3, 0.2f), island(1, 0.9f), island(2, 0.5f)};
    struct Case {
        std::optional<std::string_view> text;
        std::vector<uint64_t> expected;
    } cases[] = {
        {"least_loaded", {3, 2, 1}},
        {std::nullopt, {3, 2, 1}},
        {"pack", {1, 2, 3}},
        {"load_band", {2, 3, 1}},  // distances 0, 0.3, 0.4 from the default target 0.5
        {"lowest_id", {1, 2, 3}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(match_islands(islands, kHosts, {}, with_policy(c.text)), c.expected)
            << (c.text ? *c.text : "(none)");
    }
    // A target of 0.9 puts island 1 first.
    EXPECT_EQ(match_islands(islands, kHosts, {}, with_policy("load_band", 0.9f)), (std::vector<uint64_t>{1, 2, 3}));
}

TEST(IslandMatch, EqualKeysFallToTheLowerId) {
    // Loads exact in binary, so equal distances are equal.
    const std::vector<IslandTopology> islands{island(8, 0.25f), island(4, 0.25f), island(6, 0.75f),
                                              island(5, 0.125f)};
    EXPECT_EQ(match_islands(islands, kHosts, {}, with_policy("least_loaded")), (std::vector<uint64_t>{5, 4, 8, 6}));
    EXPECT_EQ(match_islands(islands, kHosts, {}, with_policy("pack")), (std::vector<uint64_t>{6, 4, 8, 5}));
    // 0.25 and 0.75 are equally far from 0.5.
    EXPECT_EQ(match_islands(islands, kHosts, {}, with_policy("load_band", 0.5f)),
              (std::vector<uint64_t>{4, 6, 8, 5}));
}

TEST(IslandMatch, UnknownPolicyIsRefused) {
    auto p = parse_selection_policy("fastest", std::nullopt);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error(), "unknown selection policy fastest");
    EXPECT_FALSE(parse_selection_policy("Pack", std::nullopt));  // names are exact
}

TEST(IslandMatch, IslandTests) {
    const std::vector<IslandTopology> islands{
        island(1, 0.1f, 50, {}, {}),                          // no units, no capabilities
        island(2, 0.2f, 50, {"model:aa", "gpu"}, {1, 2, 3}),  // three units
        island(3, 0.3f, 51, {"model:bb"}, {1, 2}, 900),       // slow
        island(4, 0.95f, 50, {"gpu"}, {1, 2}),                // loaded
        island(5, 0.05f, 52, {"gpu"}, {1, 2}),                // host not in the filter result
    };
    auto run = [&](auto&& tweak) {
        GangCriteria c;
        tweak(c);
        return match_islands(islands, kHosts, {}, c);
    };
    EXPECT_EQ(run([](GangCriteria&) {}), (std::vector<uint64_t>{1, 2, 3, 4}));
    EXPECT_EQ(run([](GangCriteria& c) { c.min_units = 0; }), (std::vector<uint64_t>{1, 2, 3, 4}));
    EXPECT_EQ(run([](GangCriteria& c) { c.min_units = 2; }), (std::vector<uint64_t>{2, 3, 4}));
    EXPECT_EQ(run([](GangCriteria& c) { c.max_load = 0.3f; }), (std::vector<uint64_t>{1, 2, 3}));
    EXPECT_EQ(run([](GangCriteria& c) { c.max_p50_latency_us = 500; }), (std::vector<uint64_t>{1, 2, 4}));
    EXPECT_EQ(run([](GangCriteria& c) { c.require_all = {"gpu", "model:aa"}; }), (std::vector<uint64_t>{2}));
    EXPECT_EQ(run([](GangCriteria& c) { c.require_any = {"model:bb", "gpu"}; }), (std::vector<uint64_t>{2, 3, 4}));
    // A preference nobody carries changes nothing; one some carry goes first.
    EXPECT_EQ(run([](GangCriteria& c) { c.prefer_capability = "tpu"; }), (std::vector<uint64_t>{1, 2, 3, 4}));
    EXPECT_EQ(run([](GangCriteria& c) { c.prefer_capability = "gpu"; }), (std::vector<uint64_t>{2, 4, 1, 3}));

    EXPECT_EQ(match_islands(islands, kHosts, {50}, GangCriteria{}), (std::vector<uint64_t>{3}));
    EXPECT_TRUE(match_islands(islands, {}, {}, GangCriteria{}).empty());
}

TEST(IslandMatch, ReadsTheIslandTable) {
    IslandTable table;
    uint64_t seq = 1;
    for (const auto& t : {island(3, 0.2f, 50), island(1, 0.9f, 50), island(2, 0.5f, 51)}) {
        identity::FoldEnvelopeHeader h{identity::kFoldKindIsland, 0, t.host, seq++, 0, std::nullopt, 0};
        ASSERT_EQ(table.apply_topology(h, t, capability::FoldInstant{}).value(), ApplyOutcome::Inserted);
    }
    EXPECT_EQ(match_islands(table, kHosts, {}, with_policy("pack")), (std::vector<uint64_t>{1, 2, 3}));
    EXPECT_EQ(match_islands(table, {51}, {}, with_policy("pack")), (std::vector<uint64_t>{2}));
}

}  // namespace islands_island_match_test
}  // namespace zor::mesh
