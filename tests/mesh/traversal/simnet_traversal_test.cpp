// NAT traversal on the simulated network: A behind box X (10.0.1.2), B
// behind box Y (10.0.2.2), C and D public. A and B hold sessions with C
// and D, made outbound through their boxes. Classification behind each
// kind of box and in public; then the requester→target matrix, every
// handshake, "PH" probe and acknowledgement crossing (or not) the boxes for
// real.

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <random>
#include <vector>

#include "capability/capability_set.h"
#include "identity/entity.h"
#include "mesh/connect/direct_connect.h"
#include "mesh/connect/traversal_arms.h"
#include "mesh/nat_state.h"
#include "mesh/node.h"
#include "mesh/node_core.h"
#include "mesh/road_nodes.h"
#include "support/simnet.h"
#include "base/hex.h"
#include "mesh/connect/traversal_journal.h"
#include "mesh/peer_table.h"
#include "mesh/streams/stream_inbox.h"
#include "mesh/streams/stream_types.h"
#include "support/wait.h"

namespace zor::mesh {
namespace traversal_simnet_traversal_test {

using zor::testing::NatKind;
using zor::testing::SimNet;
using zor::testing::wait_until;

constexpr zor::testing::Ipv4 kHostA{10, 0, 1, 2}, kHostB{10, 0, 2, 2};
constexpr zor::testing::Ipv4 kWanX{198, 51, 100, 1}, kWanY{198, 51, 100, 2};
constexpr zor::testing::Ipv4 kHostC{203, 0, 113, 10}, kHostD{203, 0, 113, 11};

SocketAddr at(zor::testing::Ipv4 ip, uint16_t port) { return SocketAddr::v4(ip, port); }

class SimnetTraversalTest : public testing::RoadTest {
protected:
    std::unique_ptr<SimNet> net;
    std::shared_ptr<MeshNode> a, b, c, d;
    bool auto_upgrade = false;

    void TearDown() override {
        for (auto* n : {&a, &b, &c, &d}) {
            if (*n) run((*n)->shutdown());
        }
    }

    std::shared_ptr<MeshNode> make(SocketAddr addr) {
        return make_node([&](MeshNodeConfig& cfg) {
            cfg.transport = net->transport(addr);
            cfg.heartbeat_interval = Duration::from_millis(200);
            cfg.min_reannounce_interval = Duration::from_millis(1);
            cfg.auto_direct_upgrade = auto_upgrade;
            cfg.traversal.upgrade_tick = Duration::from_millis(100);
            cfg.traversal.punch_timeout = Duration::from_millis(800);
            cfg.traversal.punch_lead_time = Duration::from_millis(20);
            cfg.traversal.reflex_probe_timeout = Duration::from_millis(500);
            cfg.handshake_timeout = Duration::from_secs(1);
            cfg.handshake_retries = 2;
        });
    }
    // A behind a box of kind `x` (none: public at 10.0.1.2's place), B behind `y`.
    void build(std::optional<NatKind> x, std::optional<NatKind> y) {
        net = std::make_unique<SimNet>(7);
        if (x) net->place_behind(kHostA, net->add_nat(*x, kWanX));
        if (y) net->place_behind(kHostB, net->add_nat(*y, kWanY));
        a = make(at(kHostA, 5000));
        b = make(at(kHostB, 6000));
        c = make(at(kHostC, 7000));
        d = make(at(kHostD, 7000));
        ASSERT_TRUE(a && b && c && d);
        link(a, c);
        link(b, c);
        link(a, d);
        link(b, d);
        for (auto* n : {&a, &b, &c, &d}) ASSERT_TRUE((*n)->start());
    }
    // Classifies `n` by a sweep and announces the result; waits until A
    // and B (through C) know each other's.
    void sweep_and_announce(const std::shared_ptr<MeshNode>& n) {
        run(n->reclassify_nat());
        auto sent = run(n->announce_capabilities(capability::CapabilitySet{}));
        ASSERT_TRUE(sent) << sent.error().display();
    }
};

TEST_F(SimnetTraversalTest, ClassificationBehindEachBoxAndInPublic) {
    struct Case {
        std::optional<NatKind> kind;
        NatClass want;
    };
    const Case cases[] = {
        {NatKind::FullCone, NatClass::Cone},
        {NatKind::PortRestricted, NatClass::Cone},
        {NatKind::Symmetric, NatClass::Symmetric},
        {std::nullopt, NatClass::Open},
    };
    for (const auto& k : cases) {
        TearDown();
        a = b = c = d = nullptr;
        build(k.kind, NatKind::PortRestricted);
        run(a->reclassify_nat());
        EXPECT_EQ(a->nat_type(), k.want) << (k.kind ? static_cast<int>(*k.kind) : -1);
        ASSERT_TRUE(a->reflex_addr());
        EXPECT_EQ(SocketAddr::v4(k.kind ? kWanX : kHostA, 0), [&] {
            auto r = *a->reflex_addr();
            r.port = 0;
            return r;
        }());
        // C, public, sees itself as it is bound: Open.
        run(c->reclassify_nat());
        EXPECT_EQ(c->nat_type(), NatClass::Open);
    }
}

// The requester→target matrix with real dials. C is public and announces
// "relay-capable"; A already holds a routed session to B through C. Each
// call ends in one outcome that one journal entry explains.
TEST_F(SimnetTraversalTest, RequesterToTargetMatrixDialsForReal) {
    struct Case {
        std::optional<NatKind> x, y;  // A's box, B's box (none: public)
        TraversalPath want;
        std::string journal;  // the entry's text after the peer id
        uint64_t punches_attempted, punch_timeouts, relay_fallbacks;
    };
    const Case cases[] = {
        {std::nullopt, std::nullopt, TraversalPath::Direct, "direct (peer-open)", 0, 0, 0},
        // An open side cannot tell a full cone from a port-restricted one:
        // it punches to either, the cone side sending first.
        {std::nullopt, NatKind::FullCone, TraversalPath::Punched, "punched (open-side)", 1, 0, 0},
        {std::nullopt, NatKind::PortRestricted, TraversalPath::Punched, "punched (open-side)", 1, 0, 0},
        {NatKind::PortRestricted, std::nullopt, TraversalPath::Direct, "direct (peer-open)", 0, 0, 0},
        {NatKind::PortRestricted, NatKind::PortRestricted, TraversalPath::Punched, "punched (cone-pair)", 1, 0, 0},
        {NatKind::FullCone, NatKind::PortRestricted, TraversalPath::Punched, "punched (cone-pair)", 1, 0, 0},
        {NatKind::PortRestricted, NatKind::FullCone, TraversalPath::Punched, "punched (cone-pair)", 1, 0, 0},
        // A symmetric side's probes come from a port nobody was told: no
        // PunchAck ever comes back.
        {std::nullopt, NatKind::Symmetric, TraversalPath::Relayed, "relayed (ack-timeout)", 1, 1, 1},
        {NatKind::Symmetric, std::nullopt, TraversalPath::Relayed, "relayed (ack-timeout)", 1, 1, 1},
        {NatKind::PortRestricted, NatKind::Symmetric, TraversalPath::Relayed, "relayed (ack-timeout)", 1, 1, 1},
        {NatKind::Symmetric, NatKind::FullCone, TraversalPath::Relayed, "relayed (ack-timeout)", 1, 1, 1},
        {NatKind::Symmetric, NatKind::Symmetric, TraversalPath::Relayed, "relayed (symmetric-side)", 0, 0, 1},
    };
    for (const auto& k : cases) {
        const int row = static_cast<int>(&k - cases);
        SCOPED_TRACE(row);
        TearDown();
        a = b = c = d = nullptr;
        build(k.x, k.y);
        sweep_and_announce(b);
        sweep_and_announce(a);
        sweep_and_announce(d);
        run(c->reclassify_nat());
        ASSERT_TRUE(run(c->announce_capabilities(capability::CapabilitySet{}.with_tag("relay-capable"))));
        auto class_of = [](std::optional<NatKind> kind) {
            if (!kind) return NatClass::Open;
            return *kind == NatKind::Symmetric ? NatClass::Symmetric : NatClass::Cone;
        };
        ASSERT_EQ(a->nat_type(), class_of(k.x));
        ASSERT_EQ(b->nat_type(), class_of(k.y));
        ASSERT_TRUE(wait_until([&] {
            return a->peer_nat_type(b->node_id()) == b->nat_type() && c->peer_reflex_addr(b->node_id()).has_value();
        }));
        auto via = run(a->connect_via(c->local_addr(), b->core()->static_keys.public_key, b->node_id()));
        ASSERT_TRUE(via) << via.error().display();
        ASSERT_TRUE(wait_until([&] { return b->peers()->entry(a->node_id()).has_value(); }));

        auto r = run(a->connect_direct_auto(b->node_id(), b->core()->static_keys.public_key));
        ASSERT_TRUE(r) << r.error().display();
        const TraversalSnapshot s = a->traversal_stats();
        EXPECT_EQ(s.punch_timeouts, k.punch_timeouts);
        EXPECT_EQ(s.relay_fallbacks, k.relay_fallbacks);
        EXPECT_EQ(s.punches_attempted, k.punches_attempted);
        EXPECT_EQ(s.punches_succeeded, k.want == TraversalPath::Punched ? 1u : 0u);
        const auto entries = a->nat()->journal->entries();
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0].display(), "connect_direct_auto " + hex_0x(b->node_id()) + ": " + k.journal);

        // Where A's session to B now runs: B's own outside address for a
        // direct or punched path, otherwise through a public node (C, or D
        // when the beacons made D the route's next hop meanwhile).
        const auto e = a->peers()->entry(b->node_id());
        ASSERT_TRUE(e);
        const SocketAddr* next = e->addr.udp_addr();
        ASSERT_TRUE(next);
        if (k.want == TraversalPath::Direct || k.want == TraversalPath::Punched) {
            EXPECT_EQ(*next, *a->peer_reflex_addr(b->node_id()));
        } else {
            EXPECT_TRUE(*next == c->local_addr() || *next == d->local_addr()) << next->to_string();
        }
    }
}

// The direct-path upgrade for real: B behind a port-restricted box reaches
// public D through C; once B starts, its first upgrade attempt swaps the
// routed session for a direct one, and B's stream traffic then goes to D
// without crossing C. An application stream on the routed session defers
// the swap instead.
TEST_F(SimnetTraversalTest, UpgradeTakesBehindNatBDirectlyToPublicD) {
    for (const bool app_stream : {false, true}) {
        SCOPED_TRACE(app_stream);
        TearDown();
        a = b = c = d = nullptr;
        net = std::make_unique<SimNet>(9);
        const auto box = net->add_nat(NatKind::PortRestricted, kWanY);
        net->place_behind(kHostB, box);
        auto_upgrade = true;
        b = make(at(kHostB, 6000));
        c = make(at(kHostC, 7000));
        d = make(at(kHostD, 7000));
        ASSERT_TRUE(b && c && d);
        link(b, c);
        link(d, c);
        ASSERT_TRUE(c->start());
        ASSERT_TRUE(d->start());
        // Every node classified as a sweep would find it.
        const uint64_t now = monotonic_nanos();
        ASSERT_TRUE(c->nat()->apply_reclassification(NatClass::Open, c->local_addr(), 2, now));
        ASSERT_TRUE(d->nat()->apply_reclassification(NatClass::Open, d->local_addr(), 2, now));
        const auto outside = net->mapping(box, b->local_addr(), c->local_addr());
        ASSERT_TRUE(outside);
        ASSERT_TRUE(b->nat()->apply_reclassification(NatClass::Cone, *outside, 2, now));
        ASSERT_TRUE(run(d->announce_capabilities(capability::CapabilitySet{})));
        ASSERT_TRUE(wait_until([&] { return b->peer_reflex_addr(d->node_id()) == d->local_addr(); }));
        EXPECT_EQ(b->peer_nat_type(d->node_id()), NatClass::Open);

        auto via = run(b->connect_via(c->local_addr(), d->core()->static_keys.public_key, d->node_id()));
        ASSERT_TRUE(via) << via.error().display();
        const uint64_t routed_session = b->peers()->session_of(d->node_id())->session_id();
        std::optional<streams::StreamHandle> held;
        if (app_stream) {
            auto st = b->open_stream(d->node_id(), 0x77777, streams::StreamOpenConfig{});
            ASSERT_TRUE(st);
            held = *st;
        }
        ASSERT_TRUE(b->start());

        if (app_stream) {
            ASSERT_TRUE(wait_until([&] { return b->nat()->journal->recorded() >= 1; }));
            EXPECT_GE(b->traversal_stats().upgrades_deferred_busy, 1u);
            EXPECT_EQ(b->traversal_stats().upgrades_attempted, 0u);
            EXPECT_EQ(b->peers()->entry(d->node_id())->addr, net::PeerAddr::udp(c->local_addr()));
            const auto journal = b->nat()->journal->entries();
            ASSERT_FALSE(journal.empty());
            EXPECT_EQ(journal[0].display(), "upgrade " + hex_0x(d->node_id()) + ": skipped (stream-open)");
            continue;
        }
        // The attempt ends (and is journalled) just after its installation.
        ASSERT_TRUE(wait_until([&] { return b->nat()->journal->recorded() >= 1; }));
        const auto e = b->peers()->entry(d->node_id());
        ASSERT_TRUE(e);
        EXPECT_EQ(e->kind, PeerPathKind::Direct);
        EXPECT_EQ(e->addr, net::PeerAddr::udp(d->local_addr()));
        // The first attempt did it: one dial, one journal entry.
        const TraversalSnapshot s = b->traversal_stats();
        EXPECT_EQ(s.upgrades_attempted, 1u);
        EXPECT_EQ(s.upgrades_succeeded, 1u);
        EXPECT_NE(b->peers()->session_of(d->node_id())->session_id(), routed_session);
        const auto journal = b->nat()->journal->entries();
        ASSERT_EQ(journal.size(), 1u);
        EXPECT_EQ(journal[0].display(), "upgrade " + hex_0x(d->node_id()) + ": direct (peer-open)");
        // The entry carries how long the attempt took (a handshake at least).
        EXPECT_GT(journal[0].elapsed_ns, 0u);
        // D answers B at B's outside address now, not through C.
        ASSERT_TRUE(wait_until([&] {
            const auto e = d->peers()->entry(b->node_id());
            return e && e->addr == net::PeerAddr::udp(*outside);
        }));

        // Stream traffic from B reaches D straight from B's box.
        std::atomic<uint64_t> via_c{0}, straight{0};
        net->tap(kHostB, kHostC, [&](const SocketAddr&, const SocketAddr&, std::span<const uint8_t> bytes) {
            if (bytes.size() >= 2 && bytes[0] == 0x52 && bytes[1] == 0x54) via_c.fetch_add(1);  // "RT"
        });
        net->tap(kHostB, kHostD, [&](const SocketAddr&, const SocketAddr&, std::span<const uint8_t> bytes) {
            if (bytes.size() > 400) straight.fetch_add(1);
        });
        auto inbox = d->open_stream_inbox(0x5151, 16);
        auto st = b->open_stream(d->node_id(), 0x5151, streams::StreamOpenConfig{});
        ASSERT_TRUE(st);
        std::vector<Bytes> batch;
        batch.push_back(Bytes::copy_from(std::string(400, 'z')));
        auto sent = run(b->send_on_stream(*st, std::move(batch)));
        ASSERT_TRUE(sent);
        std::optional<StreamData> got;
        ASSERT_TRUE(wait_until([&] { return (got = inbox->try_recv()).has_value(); }));
        EXPECT_EQ(got->peer_node_id, b->node_id());
        EXPECT_EQ(got->payload.size(), 400u);
        EXPECT_GE(straight.load(), 1u);
        EXPECT_EQ(via_c.load(), 0u);
    }
}

// A call cut off before it has an outcome still leaves exactly one journal
// entry, "cancelled": whether its task is aborted while it waits for an
// introduction the coordinator cannot deliver, or the node shuts down under
// it (the relay fallback then finds the node stopping).
TEST_F(SimnetTraversalTest, ACallCutOffByAbortOrShutdownIsJournalledCancelled) {
    for (const bool by_shutdown : {false, true}) {
        SCOPED_TRACE(by_shutdown);
        TearDown();
        a = b = c = d = nullptr;
        build(NatKind::PortRestricted, NatKind::PortRestricted);
        sweep_and_announce(b);
        sweep_and_announce(a);
        ASSERT_TRUE(wait_until([&] {
            return a->peer_nat_type(b->node_id()) == NatClass::Cone && c->peer_reflex_addr(b->node_id()).has_value();
        }));
        // C hears A but nothing of C reaches A: the request is never answered.
        net->block(kHostC, kHostA);
        const uint64_t before = a->nat()->journal->recorded();
        auto call = rt->spawn(a->connect_direct(b->node_id(), b->core()->static_keys.public_key, c->node_id()));
        // The request went out and is being repeated.
        ASSERT_TRUE(wait_until([&] { return a->nat()->counters->repeats_sent.load() >= 1; }));
        if (by_shutdown) {
            run(a->shutdown());
        } else {
            call.abort();
        }
        (void)run(call.join());
        ASSERT_TRUE(wait_until([&] { return a->nat()->journal->recorded() == before + 1; }));
        const auto entries = a->nat()->journal->entries();
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0].display(), "connect_direct " + hex_0x(b->node_id()) + ": failed (cancelled)");
        EXPECT_GT(entries[0].elapsed_ns, 0u);
    }
}

}  // namespace traversal_simnet_traversal_test
}  // namespace zor::mesh
