#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "mesh/capability/placement_tags.h"
#include "rt/runtime.h"

namespace zor::mesh {
namespace capability_placement_tags_test {

using capability::CapabilitySet;
using capability::Tag;

std::vector<std::string> texts(const CapabilitySet& s) {
    std::vector<std::string> out;
    for (const auto& t : s.tags) out.push_back(t.to_text());
    std::sort(out.begin(), out.end());
    return out;
}

Tag tag(std::string_view text) { return *Tag::parse(text); }

TEST(PlacementTagText, Forms) {
    EXPECT_EQ(causal_tag_text(0xab, 42), "causal:00000000000000ab:42");
    EXPECT_EQ(causal_tag_text(0, 0), "causal:0000000000000000:0");
    EXPECT_EQ(causal_tag_text(UINT64_MAX, 7), "causal:ffffffffffffffff:7");
    EXPECT_EQ(heat_tag_text(0xab, 0.5), "heat:00000000000000ab=0.50");
    EXPECT_EQ(heat_tag_text(1, 1.7), "heat:0000000000000001=1.00");
    EXPECT_EQ(heat_tag_text(1, -3.0), "heat:0000000000000001=0.00");
    ReplicaId id{};
    id[0] = 0x01;
    id[31] = 0xfe;
    EXPECT_EQ(replica_candidate_text(id), "vaultmere:replica-candidate:01" + std::string(60, '0') + "fe");
}

TEST(PlacementTagText, Ownership) {
    const uint64_t k = 0xab;
    struct Case {
        const char* text;
        bool causal, heat;
    };
    const Case cases[] = {
        {"causal:00000000000000ab", true, false},
        {"causal:00000000000000ab:9", true, false},
        {"causal:00000000000000ab[x]", true, false},
        {"causal:00000000000000abz", false, false},
        {"causal:00000000000000ac:9", false, false},
        {"heat:00000000000000ab=0.10", false, true},
        {"heat:00000000000000ab", false, false},
        {"heat:00000000000000ab:0.1", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(causal_tag_of(tag(c.text), k), c.causal) << c.text;
        EXPECT_EQ(heat_tag_of(tag(c.text), k), c.heat) << c.text;
    }
}

// A node whose announce records each set it is handed.
struct FakeNode {
    CapabilitySet current;
    int announces = 0;
    PlacementAnnouncer announcer() {
        return PlacementAnnouncer{[this] { return current; },
                                  [this](CapabilitySet s) -> rt::Task<Result<void, bus::AdapterError>> {
                                      current = std::move(s);
                                      ++announces;
                                      co_return Result<void, bus::AdapterError>{};
                                  }};
    }
};

class PlacementEdits : public ::testing::Test {
protected:
    std::shared_ptr<rt::Runtime> rt = rt::Runtime::create({.worker_threads = 1});
    std::shared_ptr<PlacementTags> tags = std::make_shared<PlacementTags>();
    FakeNode node;
    // A timed operation runs as its task.
    template <class T>
    auto run(rt::Timeout<T> t) {
      return run(std::move(t).task());
    }
    template <class T>
    T run(rt::Task<T> t) {
        return rt->block_on(std::move(t));
    }
};

TEST_F(PlacementEdits, CausalTagsKeepOnePerKey) {
    node.current.tags.insert(tag("causal:00000000000000ab[old]"));
    node.current.tags.insert(tag("causal:00000000000000abz"));
    node.current.tags.insert(tag("gpu-fast"));
    ASSERT_TRUE(run(announce_causal_tag(tags, node.announcer(), 0xab, 5)));
    ASSERT_TRUE(run(announce_causal_tag(tags, node.announcer(), 0xab, 9)));
    EXPECT_EQ(texts(node.current),
              (std::vector<std::string>{"causal:00000000000000ab:9", "causal:00000000000000abz", "gpu-fast"}));
    ASSERT_TRUE(run(withdraw_causal_tag(tags, node.announcer(), 0xab)));
    ASSERT_TRUE(run(withdraw_causal_tag(tags, node.announcer(), 0xab)));  // announces even with nothing to remove
    EXPECT_EQ(texts(node.current), (std::vector<std::string>{"causal:00000000000000abz", "gpu-fast"}));
    EXPECT_EQ(node.announces, 4);
}

TEST_F(PlacementEdits, HeatTags) {
    auto bad = run(set_heat_tag(tags, node.announcer(), 1, std::nan("")));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().display(), "fatal error: heat rate must be finite");
    EXPECT_EQ(node.announces, 0);
    ASSERT_TRUE(run(set_heat_tag(tags, node.announcer(), 1, 0.25)));
    node.current.tags.insert(tag("heat:0000000000000002=0.50"));
    node.current.tags.insert(tag("heat:0000000000000003=0.75"));
    node.current.tags.insert(tag("heat:0000000000000004"));  // belongs to no key
    ASSERT_TRUE(run(set_heat_tags(tags, node.announcer(), {})));
    EXPECT_EQ(node.announces, 1);  // an empty list announces nothing
    ASSERT_TRUE(run(set_heat_tags(
        tags, node.announcer(),
        {{1, 0.5}, {2, std::nullopt}, {3, std::numeric_limits<double>::infinity()}})));
    EXPECT_EQ(node.announces, 2);  // once for the list
    EXPECT_EQ(texts(node.current), (std::vector<std::string>{"heat:0000000000000001=0.50", "heat:0000000000000003=0.75",
                                                             "heat:0000000000000004"}));
    ASSERT_TRUE(run(clear_heat_tag(tags, node.announcer(), 4)));
    EXPECT_EQ(texts(node.current).size(), 3u);  // the bare-digits tag stays
}

TEST_F(PlacementEdits, ReplicaCandidates) {
    ReplicaId id{};
    id[5] = 9;
    run(announce_replica_candidate(tags, node.announcer(), id, 1));
    run(announce_replica_candidate(tags, node.announcer(), id, 2));
    EXPECT_EQ(node.announces, 1);  // the second holder finds the tag announced
    EXPECT_EQ(tags->replica_candidate_holders[id], (std::set<uint64_t>{1, 2}));
    EXPECT_EQ(texts(node.current), (std::vector<std::string>{replica_candidate_text(id)}));
    ASSERT_TRUE(run(withdraw_replica_candidate_tag(tags, node.announcer(), id)));
    ASSERT_TRUE(run(withdraw_replica_candidate_tag(tags, node.announcer(), id)));
    EXPECT_EQ(node.announces, 2);  // nothing to remove: no announce
    EXPECT_TRUE(node.current.tags.empty());
}

}  // namespace capability_placement_tags_test
}  // namespace zor::mesh
