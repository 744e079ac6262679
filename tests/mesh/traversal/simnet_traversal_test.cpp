// NAT traversal on the simulated network: A behind box X (10.0.1.2), B
// behind box Y (10.0.2.2), C and D public. A and B hold sessions with C
// and D, made outbound through their boxes. Classification behind each
// kind of box and in public; then the rendezvous for each pair of box
// kinds through C, the "PH" probes crossing (or not) the boxes for real.
// The final dial is a recorder (it shows where each call dials).

#include <gtest/gtest.h>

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
#include "mesh/node_test_util.h"
#include "support/simnet.h"
#include "support/wait.h"

namespace zor::mesh {
namespace {

using zor::testing::NatKind;
using zor::testing::SimNet;
using zor::testing::wait_until;

constexpr zor::testing::Ipv4 kHostA{10, 0, 1, 2}, kHostB{10, 0, 2, 2};
constexpr zor::testing::Ipv4 kWanX{198, 51, 100, 1}, kWanY{198, 51, 100, 2};
constexpr zor::testing::Ipv4 kHostC{203, 0, 113, 10}, kHostD{203, 0, 113, 11};

SocketAddr at(zor::testing::Ipv4 ip, uint16_t port) { return SocketAddr::v4(ip, port); }

rt::Task<Result<void, std::string>> recorded(std::shared_ptr<std::mutex> mu, std::shared_ptr<std::vector<SocketAddr>> log,
                                             SocketAddr addr) {
    {
        std::lock_guard lk(*mu);
        log->push_back(addr);
    }
    co_return Result<void, std::string>{};
}

class SimnetTraversalTest : public testing::NodeTest {
protected:
    std::unique_ptr<SimNet> net;
    std::shared_ptr<MeshNode> a, b, c, d;

    void TearDown() override {
        for (auto* n : {&a, &b, &c, &d}) {
            if (*n) run((*n)->shutdown());
        }
    }

    std::shared_ptr<MeshNode> make(SocketAddr addr) {
        std::random_device rd;
        std::array<uint8_t, 32> seed;
        for (auto& x : seed) x = static_cast<uint8_t>(rd());
        auto cfg = loopback_config();
        cfg.transport = net->transport(addr);
        cfg.heartbeat_interval = Duration::from_millis(200);
        cfg.min_reannounce_interval = Duration::from_millis(1);
        cfg.auto_direct_upgrade = false;
        cfg.traversal.punch_timeout = Duration::from_millis(800);
        cfg.traversal.punch_lead_time = Duration::from_millis(20);
        cfg.traversal.reflex_probe_timeout = Duration::from_millis(500);
        auto r = run(MeshNode::create(identity::EntityKeypair::from_seed(seed), std::move(cfg)));
        EXPECT_TRUE(r) << r.error().display();
        return r ? *r : nullptr;
    }
    void link(const std::shared_ptr<MeshNode>& initiator, const std::shared_ptr<MeshNode>& responder) {
        auto accepted = rt->spawn(responder->accept(initiator->node_id()));
        auto connected = run(initiator->connect(responder->local_addr(), responder->core()->static_keys.public_key,
                                                responder->node_id()));
        ASSERT_TRUE(connected) << connected.error().display();
        auto joined = run(accepted.join());
        ASSERT_TRUE(joined && *joined);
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

TEST_F(SimnetTraversalTest, RendezvousAcrossEachPairOfBoxes) {
    struct Case {
        NatKind x, y;
        TraversalPath want;
        uint64_t punch_timeouts;
    };
    const Case cases[] = {
        {NatKind::PortRestricted, NatKind::PortRestricted, TraversalPath::Punched, 0},
        {NatKind::FullCone, NatKind::PortRestricted, TraversalPath::Punched, 0},
        {NatKind::PortRestricted, NatKind::Symmetric, TraversalPath::Relayed, 1},
        {NatKind::FullCone, NatKind::Symmetric, TraversalPath::Relayed, 1},
    };
    for (const auto& k : cases) {
        TearDown();
        a = b = c = d = nullptr;
        build(k.x, k.y);
        sweep_and_announce(b);
        sweep_and_announce(a);
        const NatClass want_b = k.y == NatKind::Symmetric ? NatClass::Symmetric : NatClass::Cone;
        ASSERT_TRUE(wait_until([&] {
            return a->peer_nat_type(b->node_id()) == want_b && c->peer_reflex_addr(b->node_id()).has_value();
        }));

        auto mu = std::make_shared<std::mutex>();
        auto log = std::make_shared<std::vector<SocketAddr>>();
        HandshakeVia dial = [mu, log](SocketAddr addr, std::array<uint8_t, 32>, uint64_t) {
            return recorded(mu, log, addr);
        };
        const TraversalOutcome out = run(connect_direct(DirectConnector{make_traversal_context(*a), dial},
                                                        b->node_id(), b->core()->static_keys.public_key,
                                                        c->node_id()));
        const int row = static_cast<int>(&k - cases);
        EXPECT_EQ(out.path, k.want) << row << ": " << out.reason;
        EXPECT_EQ(out.action, PairAction::Punch) << row;
        const TraversalSnapshot s = a->traversal_stats();
        EXPECT_EQ(s.punches_attempted, 1u) << row;
        EXPECT_EQ(s.punch_timeouts, k.punch_timeouts) << row;
        std::lock_guard lk(*mu);
        ASSERT_EQ(log->size(), 1u) << row;
        if (k.want == TraversalPath::Punched) {
            EXPECT_EQ(log->front(), *c->peer_reflex_addr(b->node_id())) << row;  // B's outside address
            EXPECT_EQ(s.punches_succeeded, 1u) << row;
        } else {
            EXPECT_EQ(log->front(), c->local_addr()) << row;  // through the coordinator
            EXPECT_EQ(s.relay_fallbacks, 1u) << row;
        }
    }
}

}  // namespace
}  // namespace zor::mesh
