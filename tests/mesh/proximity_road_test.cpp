// Three started nodes on a line A - B - C over real UDP on 127.0.0.1: the
// proximity graphs learn the line from beacons, B forwards routed and
// hop-authenticated packets by its routes and its route-hop policy (what
// leaves B toward a node beyond it is caught by a recording socket, the
// shim), C's loss reaches A as a pingwave; and islands published, reserved,
// matched and claimed between two nodes. Timings are shrunk; every step
// waits on its condition with a deadline.
//
// Fold records travel to peers as kind-0x1000 messages, which a receiver
// folds only once it holds the sender's entity key: the island steps run
// identity proofs both ways first.

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "base/duration.h"
#include "capability/capability_set.h"
#include "capability/tag.h"
#include "identity/entity.h"
#include "mesh/capability/capability_index.h"
#include "mesh/capability_state.h"
#include "mesh/fold_registry.h"
#include "mesh/lifecycle.h"
#include "mesh/islands/island_state.h"
#include "mesh/liveness.h"
#include "mesh/node.h"
#include "mesh/node_core.h"
#include "mesh/peer_table.h"
#include "mesh/route/forwarding.h"
#include "mesh/route/pingwave.h"
#include "mesh/route/route_hop.h"
#include "mesh/routing.h"
#include "mesh/transport.h"
#include "net/peer_session.h"
#include "net/router.h"
#include "net/routing_table.h"
#include "net/session/session_socket.h"
#include "node_test_util.h"
#include "recording_shim.h"
#include "support/wait.h"

namespace zor::mesh {
namespace proximity_road_test {

using zor::testing::wait_until;

// A peer's liveness is refreshed by its traffic at most once a second, so a
// heartbeat much below a second would let live peers look silent; one
// second finds C failed within a few seconds.
constexpr Duration kHeartbeat = Duration::from_secs(1);

class ProximityRoadTest : public testing::NodeTest {
protected:
    std::array<uint8_t, 32> seed_a{}, seed_b{}, seed_c{};
    std::shared_ptr<MeshNode> a, b, c;

    void SetUp() override {
        std::random_device rd;
        for (auto* s : {&seed_a, &seed_b, &seed_c}) {
            for (auto& x : *s) x = static_cast<uint8_t>(rd());
        }
    }
    void TearDown() override {
        for (auto* n : {&a, &b, &c}) {
            if (*n) run((*n)->shutdown());
        }
    }

    std::shared_ptr<MeshNode> make(const std::array<uint8_t, 32>& seed) {
        auto cfg = loopback_config();
        cfg.heartbeat_interval = kHeartbeat;
        cfg.beacon_burst_interval = Duration::from_millis(1);
        // Connects and accepts wait long: a loaded machine can stall the
        // handshake past the default attempts, and no step here is about
        // a handshake that fails.
        cfg.handshake_timeout = Duration::from_secs(30);
        auto r = run(MeshNode::create(identity::EntityKeypair::from_seed(seed), std::move(cfg)));
        if (!r) ADD_FAILURE() << r.error().display();
        return r ? *r : nullptr;
    }

    // `acceptor` (not started yet) accepts `initiator`, which connects.
    void join(const std::shared_ptr<MeshNode>& initiator, const std::shared_ptr<MeshNode>& acceptor) {
        auto accepted = rt->spawn(acceptor->accept(initiator->node_id()));
        // The accept listens before the socket's loop runs: from then on
        // every message 1 reaches it.
        ASSERT_TRUE(wait_until([&] { return acceptor->transport()->socket->receiving(); }));
        auto connected = run(initiator->connect(acceptor->local_addr(), acceptor->core()->static_keys.public_key,
                                                acceptor->node_id()));
        auto drops = [](const MeshNode& n) {
            const auto d = n.transport()->socket->drops();
            return "unclaimed " + std::to_string(d.unclaimed) + ", unread " + std::to_string(d.unread) + ", paced " +
                   std::to_string(d.paced) + ", unknown session " + std::to_string(d.unknown_session);
        };
        ASSERT_TRUE(connected) << connected.error().display() << "; initiator drops: " << drops(*initiator)
                               << "; acceptor drops: " << drops(*acceptor)
                               << "; initiator started: " << initiator->lifecycle()->started();
        auto joined = run(accepted.join());
        ASSERT_TRUE(joined && *joined);
    }

    // The line: B accepts A, both start; C accepts B (started), C starts.
    void build_line() {
        a = make(seed_a);
        b = make(seed_b);
        c = make(seed_c);
        ASSERT_TRUE(a && b && c);
        join(a, b);
        ASSERT_TRUE(a->start());
        ASSERT_TRUE(b->start());
        join(b, c);
        ASSERT_TRUE(c->start());
    }

    void send_from(const MeshNode& from, const MeshNode& to, const std::vector<uint8_t>& d) {
        auto r = run(from.transport()->sender().send_to(net::PeerAddr::udp(to.local_addr()), Bytes::copy_from(d)));
        ASSERT_TRUE(r) << r.error().display();
    }

    static const ProximityGraph& graph(const MeshNode& n) { return *n.routing()->graph; }
    static const ForwardCounters& forwards(const MeshNode& n) { return *n.routing()->forward_counters; }
    static net::RoutingTable& routes(const MeshNode& n) { return *n.transport()->router->routes(); }
    static uint8_t hops_to(const MeshNode& from, const MeshNode& to) {
        auto e = graph(from).node(graph_id_for(to.node_id()));
        return e ? e->best_hops : 0;
    }
    static std::shared_ptr<net::PeerSession> session(const MeshNode& n, uint64_t peer) {
        return n.peers()->session_of(peer);
    }

    // A beacon about `origin` as a peer would forward it.
    static std::vector<uint8_t> beacon(uint64_t origin, uint64_t seq, uint8_t ttl, uint8_t hops = 0) {
        Beacon bc;
        bc.origin = origin_block_for(origin);
        bc.sequence = seq;
        bc.ttl = ttl;
        bc.hop_count = hops;
        bc.timestamp_us = wall_micros();
        const auto bytes = encode_beacon(bc);
        return {bytes.begin(), bytes.end()};
    }

    // An "RT" datagram: the routing header, then a 70-byte body marked `mark`.
    static std::vector<uint8_t> routed(const streams::RoutingHeader& h, uint8_t mark) {
        const auto head = streams::encode_routing_header(h);
        std::vector<uint8_t> d(head.begin(), head.end());
        d.resize(d.size() + 70, mark);
        return d;
    }
};

TEST_F(ProximityRoadTest, LineLearnsForwardsAndWithdraws) {
    build_line();
    if (HasFatalFailure()) return;
    const uint64_t a_id = a->node_id(), b_id = b->node_id(), c_id = c->node_id();

    // --- The graphs learn the line from beacons.
    ASSERT_TRUE(wait_until([&] { return hops_to(*a, *c) == 2 && hops_to(*c, *a) == 2; }));
    EXPECT_EQ(hops_to(*a, *b), 1);
    EXPECT_EQ(hops_to(*b, *a), 1);
    EXPECT_EQ(hops_to(*b, *c), 1);
    EXPECT_EQ(hops_to(*c, *b), 1);
    const auto a_to_b = ProximityGraph::Link{graph_id_for(a_id), graph_id_for(b_id)};
    EXPECT_TRUE(graph(*a).shortest_path(graph_id_for(c_id)));
    EXPECT_FALSE(graph(*a).shortest_path(graph_id_for(c_id), a_to_b));
    // B, a neighbour, is estimated from its edge (a measured delay, however
    // long a loaded machine makes it); C, with no edge of its own, from the
    // path: two hops at the graph's 50 ms per hop. An unknown node is 1 s.
    EXPECT_GT(graph(*a).estimated_latency(b_id), Duration::zero());
    EXPECT_EQ(graph(*a).estimated_latency(c_id), Duration::from_millis(100));
    EXPECT_EQ(graph(*a).estimated_latency(0x7777'0000'0000'00FF), Duration::from_secs(1));
    // A's route to C was learned from C's beacons through B.
    ASSERT_TRUE(wait_until([&] { return routes(*a).lookup(c_id) == net::PeerAddr::udp(b->local_addr()); }));

    // A beacon about B itself is dropped at B; a repeat is a duplicate; one
    // with ttl 0 is learned but not passed on (a later one with budget
    // reaches C, so the first had its turn).
    const uint64_t far = 0x7777'0000'0000'0001;
    send_from(*a, *b, beacon(b_id, 1, 2));
    send_from(*a, *b, beacon(far, 1, 0));
    send_from(*a, *b, beacon(far + 1, 5, 2));
    send_from(*a, *b, beacon(far + 1, 5, 2));
    ASSERT_TRUE(wait_until([&] { return graph(*c).node(graph_id_for(far + 1)).has_value(); }));
    ASSERT_TRUE(wait_until([&] { return forwards(*b).get(ForwardDrop::FloodIgnored) >= 1; }));
    EXPECT_EQ(forwards(*b).get(ForwardDrop::FloodFromSelf), 1u);
    EXPECT_TRUE(graph(*b).node(graph_id_for(far)).has_value());
    EXPECT_FALSE(graph(*c).node(graph_id_for(far)).has_value());
    EXPECT_EQ(graph(*c).node(graph_id_for(far + 1))->best_hops, 2);  // one hop to B, one more to C

    // --- Routed forwarding: B's route to a node D beyond it leads to the shim.
    testing::RecordingShim shim;
    const uint64_t d_id = 0xD00D;
    routes(*b).add_route(d_id, net::PeerAddr::udp(shim.addr()));
    const streams::RoutingHeader rt_in{5, 2, 0xF3, 7, 0xAABBCCDD, d_id};
    send_from(*a, *b, routed(rt_in, 0x11));
    auto out = shim.next();
    ASSERT_TRUE(out);
    auto parsed = streams::parse_routing_header(*out);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(*parsed, (streams::RoutingHeader{4, 3, 0x03, 7, 0xAABBCCDD, d_id}));
    EXPECT_EQ(std::vector<uint8_t>(out->begin() + 18, out->end()), std::vector<uint8_t>(70, 0x11));

    // Dropped: time to live 0, and a source that is no peer. A time to live
    // above 16 leaves as 15. (The marked datagram after each shows what
    // went through.)
    send_from(*a, *b, routed({0, 0, 0, 0, 0, d_id}, 0x22));
    shim.send_to(b->local_addr(), routed({5, 0, 0, 0, 0, d_id}, 0x33));
    send_from(*a, *b, routed({200, 255, 0, 0, 0, d_id}, 0x44));
    out = shim.next();
    ASSERT_TRUE(out);
    EXPECT_EQ((*out)[18], 0x44);
    EXPECT_EQ((*out)[2], 15);   // time to live taken as 16, one lower
    EXPECT_EQ((*out)[3], 255);  // hop count 255 stays
    EXPECT_EQ(forwards(*b).get(ForwardDrop::TtlExhausted), 1u);
    EXPECT_EQ(forwards(*b).get(ForwardDrop::NotFromPeer), 1u);

    // --- Hop-authenticated forwarding: B holds a policy, its own credential
    // and credentials for its sessions with A and C; its route to E leads
    // to C. C holds a policy but no credentials: a packet whose tag
    // verified there stops at the credential check.
    const auto ab = session(*a, b_id);
    const auto ba = session(*b, a_id);
    const auto bc = session(*b, c_id);
    ASSERT_TRUE(ab && ba && bc);
    ASSERT_EQ(ab->session_id(), ba->session_id());
    RouteHopState& hop_b = *b->routing()->route_hop;
    SubnetCredential cred;
    cred.authority.fill(0x5C);
    cred.expiry_secs = wall_micros() / 1'000'000 + 3600;
    cred.flags = 1;
    hop_b.credentials.insert(CredentialKey{a_id, ba->session_id()}, cred);
    hop_b.credentials.insert(CredentialKey{c_id, bc->session_id()}, cred);
    RouteHopInstall install;
    install.policy.authority = cred.authority;
    install.policy.expiry_secs = cred.expiry_secs;
    install.policy.entries = {{SubnetId::global(), kAllowsTransit}};
    install.own = cred;
    hop_b.policy.store(std::make_shared<const RouteHopInstall>(install));
    c->routing()->route_hop->policy.store(std::make_shared<const RouteHopInstall>(install));
    const uint64_t e_id = 0xE00E;
    const auto b_to_c = b->peers()->entry(c_id);
    ASSERT_TRUE(b_to_c);
    routes(*b).add_route(e_id, b_to_c->addr);

    auto hop_packet = [&](uint64_t counter, uint8_t mark) {
        std::vector<uint8_t> payload(120, mark), out(payload.size() + kHopOverhead);
        const size_t n = write_hop_packet(out, ab->session_id(), counter, {6, 1, 0xF1, 0, 0, e_id}, payload,
                                          ab->route_hop_tx().span());
        out.resize(n);
        return out;
    };
    const auto first = hop_packet(1, 0x55);
    send_from(*a, *b, first);
    ASSERT_TRUE(wait_until([&] { return hop_b.counters.get(0) == 1; }));
    const ForwardCounters& at_c = forwards(*c);
    ASSERT_TRUE(wait_until([&] { return at_c.get(ForwardDrop::HopNoCredential) == 1; }));
    EXPECT_EQ(at_c.get(ForwardDrop::HopBadTag), 0u);
    // The replay is dropped at B.
    send_from(*a, *b, first);
    ASSERT_TRUE(wait_until([&] { return forwards(*b).get(ForwardDrop::HopReplayed) == 1; }));
    // A flipped payload byte fails the tag.
    auto flipped = hop_packet(2, 0x55);
    flipped[40] ^= 1;
    send_from(*a, *b, flipped);
    ASSERT_TRUE(wait_until([&] { return forwards(*b).get(ForwardDrop::HopBadTag) == 1; }));
    // Plain routed packets for others are refused while a policy is installed.
    send_from(*a, *b, routed(rt_in, 0x66));
    ASSERT_TRUE(wait_until([&] { return forwards(*b).get(ForwardDrop::PolicyInstalled) == 1; }));
    // Without a transit entry the policy refuses with reason 3 (slot 4).
    install.policy.entries = {};
    hop_b.policy.store(std::make_shared<const RouteHopInstall>(install));
    send_from(*a, *b, hop_packet(3, 0x77));
    ASSERT_TRUE(wait_until([&] { return hop_b.counters.get(4) == 1; }));
    EXPECT_EQ(hop_b.counters.get(0), 1u);
    hop_b.policy.store(nullptr);

    // --- C goes: B finds it failed, drops its link to C and sends A a
    // pingwave about C; A withdraws its route to C through B.
    ASSERT_TRUE(graph(*b).edge(graph_id_for(b_id), graph_id_for(c_id)).has_value());
    const bool route_before = routes(*a).lookup(c_id).has_value();
    const uint64_t fails_b = b->liveness()->detector->failures_total(), fails_a = a->liveness()->detector->failures_total();
    const uint64_t sent_before = b->routing()->pingwaves->counters.packets_sent;
    run(c->shutdown());
    c.reset();
    const PingwaveState& waves_a = *a->routing()->pingwaves;
    ASSERT_TRUE(wait_until([&] { return waves_a.counters.routes_withdrawn.load() == 1; }))
        << "received " << waves_a.counters.received << " ignored " << waves_a.counters.ignored << " stale "
        << waves_a.counters.stale << " sent by B " << b->routing()->pingwaves->counters.packets_sent << " failed "
        << b->routing()->pingwaves->counters.send_failures << " route " << routes(*a).entry(c_id).has_value()
        << " departed " << b->liveness()->departed->departure_of(c_id).has_value() << " before: route " << route_before
        << " fails b " << fails_b << " fails a " << fails_a << " sent " << sent_before;
    // The withdrawal through B is counted; on a loaded machine another path
    // to C (a late relayed copy of C's announcement) may still be settling,
    // so wait until no route to C is left rather than look once.
    EXPECT_TRUE(wait_until([&] { return !routes(*a).lookup(c_id).has_value(); }));
    EXPECT_FALSE(graph(*b).edge(graph_id_for(b_id), graph_id_for(c_id)).has_value());
    EXPECT_GE(b->routing()->pingwaves->counters.packets_sent.load(), 1u);
    const auto seen = waves_a.seen.sequence(b_id, c_id);
    ASSERT_TRUE(seen);
    // The same pingwave again changes nothing.
    const auto again = encode_pingwave({c_id, *seen});
    const Bytes events[1] = {Bytes::copy_from(again)};
    // (Another copy from B may land at the same moment and count too.)
    const uint64_t stale = waves_a.counters.stale.load();
    handle_pingwave_packet(*a->routing()->pingwave, b_id, events);
    EXPECT_GE(waves_a.counters.stale.load(), stale + 1);
    EXPECT_EQ(waves_a.counters.routes_withdrawn.load(), 1u);
    EXPECT_FALSE(routes(*a).lookup(c_id).has_value());
}

TEST_F(ProximityRoadTest, IslandsArePublishedReservedMatchedAndClaimed) {
    a = make(seed_a);
    b = make(seed_b);
    ASSERT_TRUE(a && b);
    join(a, b);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(a->start());
    ASSERT_TRUE(b->start());
    IslandState& isl_a = *a->capabilities()->islands;
    IslandState& isl_b = *b->capabilities()->islands;
    // Each side proves its entity to the other, so each folds the other's
    // signed records as they arrive over the wire.
    for (auto [prover, verifier] : {std::pair{a, b}, {b, a}}) {
        auto proven = run(prover->prove_identity(verifier->node_id()));
        ASSERT_TRUE(proven) << proven.error().display();
    }
    // The hosts announce what they carry: A "edge", B "gpu" in region "eu".
    auto announce = [&](const std::shared_ptr<MeshNode>& n, const char* tag) {
        capability::CapabilitySet set;
        set.tags.insert(*capability::Tag::parse(tag));
        if (std::string_view(tag) == "gpu") set.tags.insert(*capability::Tag::parse("scope:region:eu"));
        auto r = run(n->announce_capabilities(std::move(set)));
        ASSERT_TRUE(r) << r.error().display();
    };
    announce(a, "edge");
    announce(b, "gpu");
    ASSERT_TRUE(wait_until([&] { return b->capabilities()->index->node_tags(a->node_id()).has_value(); }));

    // A publishes island 7 to its one peer; B folds A's record, and a second
    // publication (a higher sequence) replaces it.
    auto sent = run(a->publish_island_topology(7, {1, 2}, {"model:ab"}, 0.25f, 900));
    ASSERT_TRUE(sent) << sent.error().display();
    EXPECT_EQ(*sent, 1u);
    ASSERT_TRUE(isl_a.islands->get(7));
    const uint64_t first_seq = isl_a.islands->get(7)->generation;
    ASSERT_TRUE(wait_until([&] { return isl_b.islands->get(7).has_value(); }));
    EXPECT_EQ(isl_b.islands->get(7)->generation, first_seq);
    EXPECT_EQ(isl_b.islands->get(7)->record.host, a->node_id());
    ASSERT_TRUE(run(a->publish_island_topology(7, {1, 2, 3}, {"model:ab"}, 0.5f, 800)));
    const auto second = isl_a.islands->get(7);
    EXPECT_GT(second->generation, first_seq);
    ASSERT_TRUE(wait_until([&] { return isl_b.islands->get(7)->generation == second->generation; }));
    EXPECT_EQ(isl_b.islands->get(7)->record.units.size(), 3u);
    // Sequences start from the wall clock, so a restarted publisher is not
    // held below its older records.
    EXPECT_GT(first_seq, uint64_t{1'600'000'000'000'000});

    // A reserves island 9; B's reservation of 9 is lost while A's record
    // stands, and won once A's release reached it.
    const uint64_t until = wall_micros() + 60'000'000;
    auto won = run(a->reserve_island(9, until));
    ASSERT_TRUE(won);
    EXPECT_EQ(*won, ReservationResult::won);
    ASSERT_TRUE(wait_until([&] { return isl_b.reservations->holder(9) == a->node_id(); }));
    EXPECT_EQ(run(b->reserve_island(9, until)).value(), ReservationResult::lost);
    EXPECT_EQ(run(a->release_island(9)).value(), ReservationResult::won);
    ASSERT_TRUE(wait_until([&] { return !isl_b.reservations->holder(9).has_value(); }));
    EXPECT_EQ(run(b->reserve_island(9, until)).value(), ReservationResult::won);

    // Loads 0.2, 0.9, 0.5 for ids 3, 1, 2 under the four policies; the host
    // criteria keep A's island 7 out.
    for (auto [id, load] : {std::pair{3, 0.2f}, {1, 0.9f}, {2, 0.5f}}) {
        ASSERT_TRUE(run(b->publish_island_topology(id, {1}, {}, load, 100)));
    }
    auto order = [&](std::optional<std::string_view> policy) {
        GangCriteria g;
        g.tags_all = {"gpu"};
        g.selection = *parse_selection_policy(policy, std::nullopt);
        return b->match_islands(g);
    };
    EXPECT_EQ(order(std::nullopt), (std::vector<uint64_t>{3, 2, 1}));
    EXPECT_EQ(order("pack"), (std::vector<uint64_t>{1, 2, 3}));
    EXPECT_EQ(order("load_band").front(), 2u);
    EXPECT_EQ(order("lowest_id"), (std::vector<uint64_t>{1, 2, 3}));
    EXPECT_FALSE(parse_selection_policy("fastest", std::nullopt));

    // Host criteria are read from the hosts' announcements.
    struct HostCase {
        const char* name;
        GangCriteria criteria;
        std::vector<uint64_t> expected;  // lowest id first
    };
    auto lowest = [](GangCriteria g) {
        g.selection = *parse_selection_policy("lowest_id", std::nullopt);
        return g;
    };
    const std::vector<HostCase> host_cases = {
        {"no host criteria: every announcing host", lowest({}), {1, 2, 3, 7}},
        {"tags_all edge", lowest({.tags_all = {"edge"}}), {7}},
        {"tags_any", lowest({.tags_any = {"tpu", "edge"}}), {7}},
        {"tag groups, empty group ignored", lowest({.tag_groups_all = {{}, {"gpu", "tpu"}}}), {1, 2, 3}},
        {"region eu", lowest({.region = "eu"}), {1, 2, 3}},
        {"region us", lowest({.region = "us"}), {}},
        {"tags_all no host carries", lowest({.tags_all = {"edge", "gpu"}}), {}},
    };
    for (const auto& c : host_cases) EXPECT_EQ(b->match_islands(c.criteria), c.expected) << c.name;

    // A claim at B over islands 3, 2, 1 (least loaded first) where A holds
    // 3 and 2: lost, lost, won.
    for (uint64_t id : {3, 2}) {
        ASSERT_EQ(run(a->reserve_island(id, until)).value(), ReservationResult::won);
        ASSERT_TRUE(wait_until([&] { return isl_b.reservations->holder(id) == a->node_id(); }));
    }
    GangCriteria g;
    g.max_load = 0.95f;
    g.max_p50_latency_us = 500;  // leaves out A's island 7
    const auto before = isl_b.reservations->stats();
    auto claimed = run(b->claim_island(g, until));
    ASSERT_TRUE(claimed);
    EXPECT_EQ(*claimed, std::optional<uint64_t>(1));
    const auto after = isl_b.reservations->stats();
    EXPECT_EQ(after.rejected - before.rejected, 2u);
    EXPECT_EQ(after.inserted - before.inserted, 1u);

    // A release by a non-holder: lost, nothing signed or sent.
    const uint64_t sent_before = isl_b.records_sent.load();
    const size_t counters_before = isl_b.sequences->size();
    EXPECT_EQ(run(b->release_island(3)).value(), ReservationResult::lost);
    EXPECT_EQ(isl_b.records_sent.load(), sent_before);
    EXPECT_EQ(isl_b.sequences->size(), counters_before);
}

}  // namespace proximity_road_test
}  // namespace zor::mesh
