#include "mesh/route/proximity_graph.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

namespace zor::mesh {
namespace route_proximity_graph_test {

constexpr uint64_t kSec = 1'000'000'000;
constexpr uint64_t kWall = 1'700'000'000'000'000;  // µs since 1970

net::PeerAddr addr_of(uint64_t node_id) {
    return net::PeerAddr::udp(SocketAddr::v4({127, 0, 0, 1}, static_cast<uint16_t>(40000 + node_id)));
}

GraphNow at(uint64_t mono_ns, uint64_t wall_us = kWall) { return GraphNow{mono_ns, wall_us}; }

ProximityAnnouncement ann(uint64_t origin, uint64_t seq, uint8_t ttl = 3, uint8_t hops = 0) {
    ProximityAnnouncement a;
    a.origin = graph_id_for(origin);
    a.sequence = seq;
    a.sent_at_us = kWall;
    a.ttl = ttl;
    a.hops = hops;
    return a;
}

// Three nodes on a line A(1) - B(2) - C(3). Each handshake seeds both sides
// with the neighbour announcement; then each node floods a burst of two
// beacons through the real encoder and parser, every forward handed on to
// the sender's neighbours. (The first beacon, sequence 0, shares its key
// with the neighbour announcement and stops at the neighbour as a
// duplicate; the second travels on.)
class LineTest : public ::testing::Test {
protected:
    static constexpr uint64_t A = 1, B = 2, C = 3;

    void SetUp() override {
        for (uint64_t id : {A, B, C}) graphs_[id] = std::make_unique<ProximityGraph>(id, ProximitySettings::for_node(), 4);
        handshake(A, B);
        handshake(B, C);
        for (uint64_t id : {A, B, C}) flood_burst_of(id);
    }

    ProximityGraph& g(uint64_t id) { return *graphs_[id]; }

    void handshake(uint64_t x, uint64_t y) {
        g(x).handle_announcement(neighbour_announcement(y, kWall), graph_id_for(y), addr_of(y), at(kSec));
        g(y).handle_announcement(neighbour_announcement(x, kWall), graph_id_for(x), addr_of(x), at(kSec));
    }

    std::vector<uint64_t> neighbours(uint64_t id) {
        if (id == B) return {A, C};
        return {B};
    }

    void flood_burst_of(uint64_t origin) {
        BeaconSource source(origin_block_for(origin), ProximitySettings::for_node().initial_ttl);
        for (int round = 0; round < 2; ++round) {
            const auto parsed = parse_beacon(source.build(kWall));
            ASSERT_TRUE(parsed.has_value());
            deliver(announcement_from_beacon(*parsed), origin);
        }
    }

    void deliver(const ProximityAnnouncement& a, uint64_t sender) {
        for (uint64_t to : neighbours(sender)) {
            auto r = g(to).handle_announcement(a, graph_id_for(sender), addr_of(sender), at(2 * kSec, kWall + 300));
            if (r.forward) deliver(*r.forward, to);
        }
    }

    std::unique_ptr<ProximityGraph> graphs_[4];
};

TEST_F(LineTest, EachGraphHoldsItsNeighbourAtOneHopAndTheFarNodeAtTwo) {
    struct Case {
        uint64_t at, about;
        uint8_t hops;
        uint64_t via;
    } cases[] = {{A, B, 1, B}, {A, C, 2, B}, {B, A, 1, A}, {B, C, 1, C}, {C, B, 1, B}, {C, A, 2, B}};
    for (const auto& c : cases) {
        auto n = g(c.at).node(graph_id_for(c.about));
        ASSERT_TRUE(n) << c.at << " knows " << c.about;
        EXPECT_EQ(n->best_hops, c.hops) << c.at << " -> " << c.about;
        EXPECT_EQ(n->next_hop, addr_of(c.via)) << c.at << " -> " << c.about;
    }
    // The beacon from C reached A one hop older: 300 µs after it was sent.
    EXPECT_EQ(g(A).node(graph_id_for(C))->age_us, 300u);
}

TEST_F(LineTest, ShortestPathAndItsAvoidedLink) {
    const auto path = g(A).shortest_path(graph_id_for(C));
    ASSERT_TRUE(path);
    EXPECT_EQ(*path, (ProximityGraph::Path{graph_id_for(A), graph_id_for(B), graph_id_for(C)}));
    EXPECT_FALSE(g(A).shortest_path(graph_id_for(C), ProximityGraph::Link{graph_id_for(A), graph_id_for(B)}));
    EXPECT_EQ(*g(A).shortest_path(graph_id_for(A)), ProximityGraph::Path{graph_id_for(A)});
}

TEST_F(LineTest, EstimatedLatencyRanksNearBeforeFar) {
    EXPECT_EQ(g(A).estimated_latency(A), Duration::zero());
    EXPECT_EQ(g(A).estimated_latency(B), Duration::from_millis(50));   // unmeasured link
    EXPECT_EQ(g(A).estimated_latency(C), Duration::from_millis(100));  // two hops
    EXPECT_EQ(g(A).estimated_latency(99), Duration::from_secs(1));     // unknown
    EXPECT_LT(g(A).estimated_latency(B), g(A).estimated_latency(C));
}

TEST_F(LineTest, SelfDuplicateAndSpentBudget) {
    // A's own beacon coming back: counted as received, nothing else.
    const auto before = g(A).counters();
    auto self = g(A).handle_announcement(ann(A, 0), graph_id_for(B), addr_of(B), at(3 * kSec));
    EXPECT_EQ(self.outcome, IntakeOutcome::about_self);
    EXPECT_EQ(self.verdict(), IntakeVerdict::ignore);
    auto after = g(A).counters();
    EXPECT_EQ(after.announcements_received, before.announcements_received + 1);
    EXPECT_EQ(after.announcements_dropped, before.announcements_dropped);
    EXPECT_EQ(after.seen_count, before.seen_count);

    // C's second beacon again: a duplicate.
    auto dup = g(A).handle_announcement(ann(C, 1, 2, 1), graph_id_for(B), addr_of(B), at(3 * kSec));
    EXPECT_EQ(dup.outcome, IntakeOutcome::duplicate);
    EXPECT_EQ(g(A).counters().announcements_dropped, before.announcements_dropped + 1);

    // A new node heard with no budget left: learned, not forwarded.
    auto spent = g(A).handle_announcement(ann(7, 0, 0, 2), graph_id_for(B), addr_of(B), at(3 * kSec));
    EXPECT_EQ(spent.outcome, IntakeOutcome::budget_exhausted);
    EXPECT_EQ(spent.verdict(), IntakeVerdict::learn);
    EXPECT_FALSE(spent.forward);
    ASSERT_TRUE(g(A).node(graph_id_for(7)));
    EXPECT_EQ(g(A).node(graph_id_for(7))->best_hops, 3);
}

TEST(ProximityGraph, ForwardLowersTtlAndRaisesHopsSaturating) {
    ProximityGraph g(1, ProximitySettings::for_node(), 2);
    auto r = g.handle_announcement(ann(5, 9, 3, 0), graph_id_for(2), addr_of(2), at(kSec));
    ASSERT_EQ(r.verdict(), IntakeVerdict::learn_and_forward);
    EXPECT_EQ(r.forward->ttl, 2);
    EXPECT_EQ(r.forward->hops, 1);
    EXPECT_EQ(r.forward->sequence, 9u);

    auto far = g.handle_announcement(ann(6, 0, 1, 255), graph_id_for(2), addr_of(2), at(kSec));
    ASSERT_TRUE(far.forward);
    EXPECT_EQ(far.forward->hops, 255);
    EXPECT_EQ(g.node(graph_id_for(6))->best_hops, 255);
    EXPECT_EQ(g.counters().announcements_forwarded, 2u);
}

TEST(ProximityGraph, SeenSetAdmitsNewOriginsOnlyToThreeQuarters) {
    ProximitySettings s;
    s.max_seen = 4;
    ProximityGraph g(1, s, 2);
    const auto from = graph_id_for(2);
    for (uint64_t origin : {10, 11, 12}) {
        EXPECT_EQ(g.handle_announcement(ann(origin, 0), from, addr_of(2), at(kSec)).outcome, IntakeOutcome::forward);
    }
    // A fourth new origin: the seen set is three quarters full.
    EXPECT_EQ(g.handle_announcement(ann(13, 0), from, addr_of(2), at(kSec)).outcome, IntakeOutcome::over_capacity);
    // A known origin may still use the last quarter.
    EXPECT_EQ(g.handle_announcement(ann(10, 1), from, addr_of(2), at(kSec)).outcome, IntakeOutcome::forward);
    EXPECT_EQ(g.handle_announcement(ann(10, 2), from, addr_of(2), at(kSec)).outcome, IntakeOutcome::over_capacity);

    ProximitySettings one;
    one.max_seen = 1;
    ProximityGraph g1(1, one, 2);
    EXPECT_EQ(g1.handle_announcement(ann(10, 0), from, addr_of(2), at(kSec)).outcome, IntakeOutcome::forward);
    EXPECT_EQ(g1.handle_announcement(ann(11, 0), from, addr_of(2), at(kSec)).outcome, IntakeOutcome::over_capacity);
}

TEST(ProximityGraph, FullNodeTableRefusesButRemembersTheAnnouncement) {
    ProximitySettings s;
    s.max_nodes = 1;
    ProximityGraph g(1, s, 2);
    const auto from = graph_id_for(2);
    EXPECT_EQ(g.handle_announcement(ann(2, 0), from, addr_of(2), at(kSec)).outcome, IntakeOutcome::forward);
    EXPECT_EQ(g.handle_announcement(ann(3, 0), from, addr_of(2), at(kSec)).outcome, IntakeOutcome::over_capacity);
    EXPECT_FALSE(g.node(graph_id_for(3)));
    EXPECT_EQ(g.handle_announcement(ann(3, 0), from, addr_of(2), at(kSec)).outcome, IntakeOutcome::duplicate);
    EXPECT_EQ(g.counters().nodes_added, 1u);
}

TEST(ProximityGraph, EdgeDelayIsSmoothedTermByTerm) {
    ProximityGraph g(1, ProximitySettings::for_node(), 2);
    const auto x = graph_id_for(5), y = graph_id_for(6);
    // Each step: ewma + sample/8 - ewma/8 with each division on its own.
    struct Step {
        uint64_t sample, expected;
    } steps[] = {
        {1000, 1000},  // a new edge starts at its sample
        {200, 900},    // 1000 + 25 - 125
        {0, 900},      // no sample: only the time moves
        {7, 788},      // 900 + 0 - 112 (one combined division would give 789)
        {15, 691},     // 788 + 1 - 98
    };
    uint64_t t = kSec;
    for (const auto& s : steps) {
        g.observe_edge(x, y, s.sample, t);
        auto e = g.edge(x, y);
        ASSERT_TRUE(e);
        EXPECT_EQ(e->delay_ewma_us, s.expected) << "after sample " << s.sample;
        EXPECT_EQ(e->last_observed_ns, t);
        EXPECT_EQ(e->weight, 1.0f);
        t += kSec;
    }
    g.observe_edge(y, x, 0, t);
    EXPECT_EQ(g.edge(y, x)->delay_ewma_us, 0u);
}

TEST(ProximityGraph, NeighbourLinkIsRefreshedAtMostOncePerSecond) {
    ProximityGraph g(1, ProximitySettings::for_node(), 2);
    const auto from = graph_id_for(2);
    g.handle_announcement(ann(2, 0), from, addr_of(2), at(10 * kSec));
    g.handle_announcement(ann(2, 1), from, addr_of(2), at(10 * kSec + kSec - 1));
    EXPECT_EQ(g.edge(graph_id_for(1), from)->last_observed_ns, 10 * kSec);
    g.handle_announcement(ann(2, 2), from, addr_of(2), at(11 * kSec));
    EXPECT_EQ(g.edge(graph_id_for(1), from)->last_observed_ns, 11 * kSec);
}

TEST(ProximityGraph, MergeBeacon) {
    ProximityNode n;
    n.best_hops = 2;
    n.next_hop = addr_of(2);
    n.highest_sequence = 10;
    n.generation = 5;
    n.state_word = 50;
    n.summary = 500;

    // Over three hops: the best path stays; the flags and time still move.
    auto three = ann(9, 11, 0, 2);
    three.flags = {7, 1};
    three.generation = 5;
    three.state_word = 51;
    EXPECT_FALSE(ProximityGraph::merge_beacon(n, three, addr_of(3), at(5 * kSec)));
    EXPECT_EQ(n.best_hops, 2);
    EXPECT_EQ(n.next_hop, addr_of(2));
    EXPECT_EQ(n.highest_sequence, 11u);
    EXPECT_EQ(n.flags, (std::array<uint8_t, 2>{7, 1}));
    EXPECT_EQ(n.last_update_ns, 5 * kSec);
    EXPECT_EQ(n.state_word, 50u);  // same generation: the state stays

    // Over two hops (a tie), stamped ahead of our clock, with an older
    // sequence and a higher generation.
    auto two = ann(9, 3, 0, 1);
    two.sent_at_us = kWall + 5;
    two.generation = 6;
    two.state_word = 60;
    two.summary = 600;
    EXPECT_TRUE(ProximityGraph::merge_beacon(n, two, addr_of(4), at(6 * kSec)));
    EXPECT_EQ(n.next_hop, addr_of(4));
    EXPECT_EQ(n.age_us, 0u);
    EXPECT_EQ(n.highest_sequence, 11u);
    EXPECT_EQ(n.generation, 6u);
    EXPECT_EQ(n.state_word, 60u);
    EXPECT_EQ(n.summary, 600u);
}

TEST(ProximityGraph, EstimatedLatencyOverDirectEdges) {
    struct Case {
        std::optional<uint64_t> forward_us, reverse_us;
        Duration expected;
    } cases[] = {
        {30'000, 20'000, Duration::from_millis(20)}, {20'000, 30'000, Duration::from_millis(20)},
        {30'000, 0, Duration::from_millis(30)},      {0, 0, Duration::from_millis(50)},
        {std::nullopt, 0, Duration::from_millis(50)}, {0, 40'000, Duration::from_millis(40)},
        {25'000, std::nullopt, Duration::from_millis(25)},
    };
    for (const auto& c : cases) {
        ProximityGraph g(1, ProximitySettings::for_node(), 2);
        if (c.forward_us) g.observe_edge(graph_id_for(1), graph_id_for(2), *c.forward_us, kSec);
        if (c.reverse_us) g.observe_edge(graph_id_for(2), graph_id_for(1), *c.reverse_us, kSec);
        EXPECT_EQ(g.estimated_latency(2), c.expected);
    }
}

TEST(ProximityGraph, PathsFollowEdgesOneWayAndAroundTheAvoidedLink) {
    ProximityGraph g(1, ProximitySettings::for_node(), 2);
    const auto own = graph_id_for(1), b = graph_id_for(2), c = graph_id_for(3), d = graph_id_for(4);
    g.observe_edge(b, own, 0, kSec);
    EXPECT_FALSE(g.shortest_path(b));  // only B -> own: own cannot reach B

    g.observe_edge(own, b, 0, kSec);
    g.observe_edge(b, c, 0, kSec);
    g.observe_edge(own, d, 0, kSec);
    g.observe_edge(d, c, 0, kSec);
    EXPECT_EQ(g.shortest_path(c)->size(), 3u);
    EXPECT_EQ(*g.shortest_path(c, ProximityGraph::Link{own, b}), (ProximityGraph::Path{own, d, c}));
    EXPECT_EQ(g.estimated_latency(3), Duration::from_millis(100));
}

TEST(ProximityGraph, RemoveLink) {
    ProximityGraph g(1, ProximitySettings::for_node(), 2);
    g.observe_edge(graph_id_for(1), graph_id_for(2), 0, kSec);
    EXPECT_EQ(g.counters().edge_count, 1u);
    EXPECT_TRUE(g.remove_link(graph_id_for(1), graph_id_for(2)));
    EXPECT_FALSE(g.remove_link(graph_id_for(1), graph_id_for(2)));
    EXPECT_EQ(g.counters().edge_count, 0u);
    EXPECT_FALSE(g.shortest_path(graph_id_for(2)));
}

TEST(ProximityGraph, RttLookupTakesTheSmallestMeasurement) {
    auto g = std::make_shared<ProximityGraph>(1, ProximitySettings::for_node(), 2);
    g->record_rtt(2, 100, 12'000);
    g->record_rtt(2, 101, 7'000);
    g->record_rtt(3, 100, 5'000);
    const RttLookup lookup = ProximityGraph::rtt_lookup(g);
    EXPECT_EQ(lookup(2), Duration::from_millis(7));
    EXPECT_EQ(lookup(3), Duration::from_millis(5));
    EXPECT_EQ(lookup(1), Duration::zero());
    EXPECT_FALSE(lookup(4));
}

TEST(ProximityGraph, EntriesExpireOnInjectedInstants) {
    ProximityGraph g(1, ProximitySettings::for_node(), 2);  // nodes 30 s, edges 10 s, seen 5 s
    const uint64_t t0 = 100 * kSec;
    g.handle_announcement(ann(5, 0), graph_id_for(2), addr_of(2), at(t0));  // node 5, edges 1->2 and 2->5

    auto s = g.sweep_expired(t0 + 5 * kSec - 1);
    EXPECT_EQ(s.seen + s.edges + s.nodes, 0u);
    s = g.sweep_expired(t0 + 5 * kSec);
    EXPECT_EQ(s.seen, 1u);
    // Forgotten, so no longer a duplicate.
    EXPECT_EQ(g.handle_announcement(ann(5, 0), graph_id_for(2), addr_of(2), at(t0 + 5 * kSec)).outcome,
              IntakeOutcome::forward);

    s = g.sweep_expired(t0 + 15 * kSec);
    EXPECT_EQ(s.edges, 2u);
    EXPECT_EQ(s.nodes, 0u);
    s = g.sweep_expired(t0 + 35 * kSec);
    EXPECT_EQ(s.nodes, 1u);
    const auto c = g.counters();
    EXPECT_EQ(c.node_count, 0u);
    EXPECT_EQ(c.edge_count, 0u);
    EXPECT_EQ(c.seen_count, 0u);
}

TEST(ProximityGraph, ConcurrentIntakesCountEveryOrigin) {
    auto g = std::make_shared<ProximityGraph>(1, ProximitySettings::for_node(), 8);
    constexpr uint64_t kThreads = 4, kEach = 200;
    std::vector<std::thread> threads;
    for (uint64_t t = 0; t < kThreads; ++t) {
        threads.emplace_back([g, t] {
            for (uint64_t i = 0; i < kEach; ++i) {
                // Every thread announces every origin once: each is learned once.
                const uint64_t origin = 1000 + i;
                g->handle_announcement(ann(origin, t), graph_id_for(2 + t), addr_of(2 + t), at(kSec));
                (void)g->shortest_path(graph_id_for(origin));
            }
        });
    }
    for (auto& th : threads) th.join();
    const auto c = g->counters();
    EXPECT_EQ(c.nodes_added, kEach);
    EXPECT_EQ(c.node_count, kEach);
    EXPECT_EQ(c.seen_count, kThreads * kEach);
    EXPECT_EQ(c.announcements_received, kThreads * kEach);
}

}  // namespace route_proximity_graph_test
}  // namespace zor::mesh
