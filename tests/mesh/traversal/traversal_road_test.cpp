// NAT traversal between started nodes over real UDP on 127.0.0.1: the
// reflexive probe and the classification sweep, the override, and the
// whole rendezvous (request, introductions, "PH" probes, the target's
// acknowledgement forwarded by the coordinator) with its refusal and
// timeout fallbacks. The final handshake is a recorder here (the roads
// through NAT boxes dial for real): it shows where each call would dial.

#include <gtest/gtest.h>

#include <mutex>
#include <random>
#include <vector>

#include "capability/capability_set.h"
#include "identity/entity.h"
#include "mesh/capability/capability_index.h"
#include "mesh/capability_state.h"
#include "base/hex.h"
#include "mesh/connect/direct_connect.h"
#include "mesh/connect/traversal_journal.h"
#include "mesh/connect/direct_upgrade.h"
#include "mesh/connect/traversal_arms.h"
#include "mesh/lifecycle.h"
#include "mesh/nat_state.h"
#include "mesh/node.h"
#include "mesh/node_core.h"
#include "mesh/peer_table.h"
#include "mesh/transport.h"
#include "net/session/session_socket.h"
#include "net/router.h"
#include "net/routing_table.h"
#include "mesh/node_test_util.h"
#include "support/wait.h"

namespace zor::mesh {
namespace traversal_traversal_road_test {

using zor::testing::wait_until;

struct Dialed {
    SocketAddr addr;
    uint64_t peer;
};

// Records each dial and answers with `ok`.
struct DialRecorder {
    std::shared_ptr<std::mutex> mu = std::make_shared<std::mutex>();
    std::shared_ptr<std::vector<Dialed>> calls = std::make_shared<std::vector<Dialed>>();
    bool ok = true;

    HandshakeVia handshake() const {
        auto mu_ = mu;
        auto calls_ = calls;
        const bool ok_ = ok;
        return [mu_, calls_, ok_](SocketAddr addr, std::array<uint8_t, 32>, uint64_t peer) {
            {
                std::lock_guard lk(*mu_);
                calls_->push_back({addr, peer});
            }
            return answer(ok_);
        };
    }
    static rt::Task<Result<void, std::string>> answer(bool ok) {
        if (!ok) co_return Err(std::string("connection error: handshake timeout"));
        co_return Result<void, std::string>{};
    }
    std::vector<Dialed> dialed() const {
        std::lock_guard lk(*mu);
        return *calls;
    }
};

class TraversalRoadTest : public testing::NodeTest {
protected:
    std::vector<std::shared_ptr<MeshNode>> nodes;

    void TearDown() override {
        for (auto& n : nodes) run(n->shutdown());
    }

    std::shared_ptr<MeshNode> make(Duration punch_timeout = Duration::from_secs(2)) {
        std::random_device rd;
        std::array<uint8_t, 32> seed;
        for (auto& x : seed) x = static_cast<uint8_t>(rd());
        auto cfg = loopback_config();
        cfg.heartbeat_interval = Duration::from_millis(200);
        cfg.min_reannounce_interval = Duration::from_millis(1);
        cfg.auto_direct_upgrade = false;
        cfg.traversal.punch_timeout = punch_timeout;
        cfg.traversal.punch_lead_time = Duration::from_millis(50);
        cfg.traversal.reflex_probe_timeout = Duration::from_millis(500);
        // Connects and accepts wait long: a loaded machine can stall the
        // handshake past the default attempts, and no step here is about a
        // handshake that fails.
        cfg.handshake_timeout = Duration::from_secs(30);
        auto r = run(MeshNode::create(identity::EntityKeypair::from_seed(seed), std::move(cfg)));
        EXPECT_TRUE(r) << r.error().display();
        if (r) nodes.push_back(*r);
        return r ? *r : nullptr;
    }
    void link(const std::shared_ptr<MeshNode>& initiator, const std::shared_ptr<MeshNode>& responder) {
        auto accepted = rt->spawn(responder->accept(initiator->node_id()));
        // The accept listens before the socket's loop runs: from then on
        // every message 1 reaches it.
        ASSERT_TRUE(wait_until([&] { return responder->transport()->socket->receiving(); }));
        auto connected = run(initiator->connect(responder->local_addr(), responder->core()->static_keys.public_key,
                                                responder->node_id()));
        ASSERT_TRUE(connected) << connected.error().display();
        auto joined = run(accepted.join());
        ASSERT_TRUE(joined && *joined);
    }
    // `n` takes `cls` with `reflex` as if a sweep had found them, and
    // announces them (with `tags`) to its peers; waits until `observer`
    // folded them.
    void classify_and_announce(const std::shared_ptr<MeshNode>& n, NatClass cls, SocketAddr reflex,
                               const std::shared_ptr<MeshNode>& observer, std::vector<std::string> tags = {}) {
        ASSERT_TRUE(n->nat()->apply_reclassification(cls, reflex, 2, monotonic_nanos()));
        capability::CapabilitySet set;
        for (const auto& t : tags) set = std::move(set).with_tag(t);
        auto sent = run(n->announce_capabilities(std::move(set)));
        ASSERT_TRUE(sent) << sent.error().display();
        ASSERT_TRUE(wait_until([&] {
            return observer->peer_reflex_addr(n->node_id()) == reflex && observer->peer_nat_type(n->node_id()) == cls;
        }));
    }
    static const TraversalCounters& counters(const MeshNode& n) { return *n.nat()->counters; }
};

TEST_F(TraversalRoadTest, ReflexProbesAndClassificationOnLoopback) {
    auto a = make(), b = make(), c = make(), lone = make();
    ASSERT_TRUE(a && b && c && lone);
    link(a, b);
    link(a, c);
    link(lone, b);  // B accepts both before it starts
    for (auto& n : nodes) ASSERT_TRUE(n->start());

    auto seen = run(a->probe_reflex(b->node_id()));
    ASSERT_TRUE(seen) << seen.error().display();
    EXPECT_EQ(*seen, a->local_addr());

    auto unknown = run(a->probe_reflex(0xABCDEF));
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().display(), "peer-not-reachable");

    // A node that announced nothing advertises no class and no address.
    EXPECT_EQ(a->peer_nat_type(b->node_id()), NatClass::Unknown);
    EXPECT_FALSE(a->peer_reflex_addr(b->node_id()));

    // Two peers see A's bound address unchanged: Open.
    EXPECT_EQ(a->nat_type(), NatClass::Unknown);
    run(a->reclassify_nat());
    EXPECT_EQ(a->nat_type(), NatClass::Open);
    EXPECT_EQ(a->reflex_addr(), a->local_addr());

    // One peer is not enough: the lone node stays as it was.
    run(lone->reclassify_nat());
    EXPECT_EQ(lone->nat_type(), NatClass::Unknown);
    EXPECT_EQ(counters(*b).get(TraversalDrop::ProbeNotDirect), 0u);

    // An override pins the address; a sweep under it changes nothing; the
    // class announced follows.
    const SocketAddr pinned = SocketAddr::v4({198, 51, 100, 7}, 4000);
    a->set_reflex_override(pinned);
    run(a->reclassify_nat());
    EXPECT_EQ(a->reflex_addr(), pinned);
    EXPECT_EQ(a->nat_type(), NatClass::Open);
    auto sent = run(a->announce_capabilities(capability::CapabilitySet{}));
    ASSERT_TRUE(sent);
    ASSERT_TRUE(wait_until([&] { return b->peer_reflex_addr(a->node_id()) == pinned; }));
    EXPECT_EQ(b->peer_nat_type(a->node_id()), NatClass::Open);
    a->clear_reflex_override();
    EXPECT_FALSE(a->reflex_addr());
    EXPECT_EQ(a->nat_type(), NatClass::Unknown);
}

TEST_F(TraversalRoadTest, NoCoordinatorAndRelayDialsAreReportedNotAttempted) {
    auto lone = make();
    ASSERT_TRUE(lone);
    ASSERT_TRUE(lone->start());
    std::array<uint8_t, 32> key{};
    key[0] = 1;
    // Symmetric x Unknown needs a coordinator; a node with no peers has none.
    ASSERT_TRUE(lone->nat()->apply_reclassification(NatClass::Symmetric, lone->local_addr(), 2, monotonic_nanos()));
    auto r = run(lone->connect_direct_auto(0x42, key));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "rendezvous-no-relay");
    EXPECT_EQ(lone->traversal_stats().rendezvous_no_relay, 1u);
    // A coordinator the node does not reach directly: nothing counted.
    r = run(lone->connect_direct(0x42, key, 0x43));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "peer-not-reachable");
    EXPECT_EQ(lone->traversal_stats().relay_fallbacks, 0u);
}

TEST_F(TraversalRoadTest, ARelayedDialRunsTheRoutedHandshakeThroughTheCoordinator) {
    auto a = make(), b = make(), c = make();
    ASSERT_TRUE(a && b && c);
    link(a, c);
    link(b, c);
    for (auto& n : nodes) ASSERT_TRUE(n->start());
    // Symmetric x Symmetric: the relay action, the handshake through C.
    classify_and_announce(b, NatClass::Symmetric, b->local_addr(), c);
    ASSERT_TRUE(a->nat()->apply_reclassification(NatClass::Symmetric, a->local_addr(), 2, monotonic_nanos()));
    ASSERT_TRUE(wait_until([&] { return a->peer_nat_type(b->node_id()) == NatClass::Symmetric; }));
    auto r = run(a->connect_direct(b->node_id(), b->core()->static_keys.public_key, c->node_id()));
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(a->traversal_stats().relay_fallbacks, 1u);
    const auto e = a->peers()->entry(b->node_id());
    ASSERT_TRUE(e);
    EXPECT_EQ(e->kind, PeerPathKind::Routed);
    EXPECT_EQ(e->addr, net::PeerAddr::udp(c->local_addr()));
    // B answered the routed handshake: it reaches A back through C.
    ASSERT_TRUE(wait_until([&] { return b->peers()->entry(a->node_id()).has_value(); }));
    EXPECT_EQ(b->peers()->entry(a->node_id())->addr, net::PeerAddr::udp(c->local_addr()));
    const auto journal = a->nat()->journal->entries();
    ASSERT_EQ(journal.size(), 1u);
    EXPECT_EQ(journal[0].display(), "connect_direct " + hex_0x(b->node_id()) + ": relayed (symmetric-side)");
}

// A and B each hold a session with C only; both are "cone" at their own
// loopback addresses.
class RendezvousRoadTest : public TraversalRoadTest {
protected:
    std::shared_ptr<MeshNode> a, b, c;
    void build(Duration punch_timeout = Duration::from_secs(2)) {
        a = make(punch_timeout);
        b = make(punch_timeout);
        c = make(punch_timeout);
        ASSERT_TRUE(a && b && c);
        link(a, c);
        link(b, c);
        for (auto& n : nodes) ASSERT_TRUE(n->start());
    }
    rt::Task<TraversalOutcome> call(const DialRecorder& rec, uint64_t coordinator) {
        DirectConnector dc{make_traversal_context(*a), rec.handshake()};
        return connect_direct(std::move(dc), b->node_id(), b->core()->static_keys.public_key, coordinator);
    }
};

TEST_F(RendezvousRoadTest, ConesArePunchedThroughTheCoordinator) {
    build();
    classify_and_announce(b, NatClass::Cone, b->local_addr(), c);
    classify_and_announce(a, NatClass::Cone, a->local_addr(), c, {"relay-capable"});
    ASSERT_TRUE(wait_until([&] { return a->peer_nat_type(b->node_id()) == NatClass::Cone; }))
        << "C relays B's announcement to A";

    DialRecorder rec;
    const TraversalOutcome out = run(call(rec, c->node_id()));
    EXPECT_EQ(out.path, TraversalPath::Punched) << out.reason;
    EXPECT_EQ(out.action, PairAction::Punch);
    const auto dialed = rec.dialed();
    ASSERT_EQ(dialed.size(), 1u);
    EXPECT_EQ(dialed[0].addr, b->local_addr());  // the introduced address
    const TraversalSnapshot s = a->traversal_stats();
    EXPECT_EQ(s.punches_attempted, 1u);
    EXPECT_EQ(s.punches_succeeded, 1u);
    EXPECT_EQ(s.relay_fallbacks, 0u);
    EXPECT_EQ(counters(*c).introductions_sent.load(), 2u);
    // Each side's probes reached the other; B's ack went through C. A's
    // registration may already be gone when B's probe lands: then it is
    // counted as stale, but it arrived.
    ASSERT_TRUE(wait_until([&] {
        return counters(*a).punch_probes_matched.load() + counters(*a).get(TraversalDrop::StaleProbe) >= 1;
    }));
    ASSERT_TRUE(wait_until([&] { return counters(*b).punch_probes_matched.load() >= 1; }));
    EXPECT_GE(counters(*b).acks_sent.load(), 1u);
    EXPECT_TRUE(a->nat()->pending_punch_notices.empty());
    EXPECT_TRUE(a->nat()->pending_rendezvous.empty());

    // connect_direct_auto picks C: the only directly reached peer.
    const auto picked = pick_rendezvous_coordinator(*make_traversal_context(*a), b->node_id(), [] { return 7u; });
    EXPECT_EQ(picked, c->node_id());
}

TEST_F(RendezvousRoadTest, RefusalFallsBackToTheRelay) {
    build();
    // B never announced: C knows no address for it (reason 2).
    ASSERT_TRUE(a->nat()->apply_reclassification(NatClass::Cone, a->local_addr(), 2, monotonic_nanos()));
    // Cone x Unknown (B announced nothing) punches.
    DialRecorder rec;
    const TraversalOutcome out = run(call(rec, c->node_id()));
    EXPECT_EQ(out.path, TraversalPath::Relayed) << out.reason;
    EXPECT_EQ(out.reason, "rejected: unknown-target-reflex");
    const auto dialed = rec.dialed();
    ASSERT_EQ(dialed.size(), 1u);
    EXPECT_EQ(dialed[0].addr, c->local_addr());
    const TraversalSnapshot s = a->traversal_stats();
    EXPECT_EQ(s.punch_rejections, 1u);
    EXPECT_EQ(s.relay_fallbacks, 1u);
    EXPECT_EQ(s.punches_attempted, 0u);
    // C counts its rejection once the send returns, which may be after A
    // has already read it.
    ASSERT_TRUE(wait_until([&] { return counters(*c).rejects_sent.load() >= 1; }));
    EXPECT_EQ(counters(*c).rejects_sent.load(), 1u);
}

TEST_F(RendezvousRoadTest, MissingAckTimesOutOntoTheRelay) {
    build(Duration::from_millis(800));
    // B advertises an address nobody listens on: A's probes go nowhere, so
    // B never acknowledges, though A sees B's probes.
    const SocketAddr dead = SocketAddr::v4({127, 0, 0, 1}, 9);
    classify_and_announce(b, NatClass::Cone, dead, c);
    classify_and_announce(a, NatClass::Cone, a->local_addr(), c);
    ASSERT_TRUE(wait_until([&] { return a->peer_nat_type(b->node_id()) == NatClass::Cone; }));

    DialRecorder rec;
    const TraversalOutcome out = run(call(rec, c->node_id()));
    EXPECT_EQ(out.path, TraversalPath::Relayed) << out.reason;
    EXPECT_EQ(out.reason, "ack-timeout");
    const TraversalSnapshot s = a->traversal_stats();
    EXPECT_EQ(s.punches_attempted, 1u);
    EXPECT_EQ(s.punch_timeouts, 1u);
    EXPECT_EQ(s.punches_succeeded, 0u);
    EXPECT_EQ(s.relay_fallbacks, 1u);
    const auto dialed = rec.dialed();
    ASSERT_EQ(dialed.size(), 1u);
    EXPECT_EQ(dialed[0].addr, c->local_addr());
    // B's punch ended by its own timeout: nothing left waiting there.
    ASSERT_TRUE(wait_until([&] { return b->nat()->pending_punches.empty(); }));
}

TEST_F(RendezvousRoadTest, FailedDirectDialFallsBackOnTheRoute) {
    build();
    // Unknown x Open: direct, to B's advertised address. The dial fails;
    // the beacons gave A a route to B through C, so the routed handshake
    // dials C (and fails too: the last failure is reported).
    classify_and_announce(b, NatClass::Open, b->local_addr(), c);
    ASSERT_TRUE(wait_until([&] { return a->peer_reflex_addr(b->node_id()).has_value(); }));
    ASSERT_TRUE(wait_until([&] { return a->transport()->router->routes()->lookup(b->node_id()).has_value(); }));
    DialRecorder rec;
    rec.ok = false;
    const TraversalOutcome out = run(call(rec, 0));
    ASSERT_TRUE(out.error);
    EXPECT_EQ(out.error->display(), "transport: connection error: handshake timeout");
    const auto dialed = rec.dialed();
    ASSERT_EQ(dialed.size(), 2u);
    EXPECT_EQ(dialed[0].addr, b->local_addr());
    EXPECT_EQ(dialed[1].addr, c->local_addr());

    // Without a route the failure names the peer in hexadecimal.
    auto bare = std::make_shared<TraversalContext>(*make_traversal_context(*a));
    bare->routes = nullptr;
    const TraversalOutcome none = run(connect_direct(DirectConnector{bare, rec.handshake()}, b->node_id(),
                                                     b->core()->static_keys.public_key, 0));
    ASSERT_TRUE(none.error);
    char hex[32];
    std::snprintf(hex, sizeof hex, "0x%llx", static_cast<unsigned long long>(b->node_id()));
    EXPECT_EQ(none.error->display(),
              std::string("transport: connection error: connect_routed: no route to peer ") + hex);
    EXPECT_EQ(a->traversal_stats().relay_fallbacks, 0u);

    // The coordinator is never the target itself: C as the target leaves
    // A no candidate.
    const auto no_coordinator = pick_rendezvous_coordinator(*make_traversal_context(*a), c->node_id(), [] { return 0u; });
    EXPECT_FALSE(no_coordinator);
}

}  // namespace traversal_traversal_road_test
}  // namespace zor::mesh
