// The direct-path upgrade's attempt between started nodes on 127.0.0.1. A
// dialled C (so A holds C's static key; C, the responder, holds none of
// A's). C is made to look routed from A by taking its path out of A's
// path index. The dial is a recorder that reports the replace-only
// install's answer; each attempt's way out is checked against the
// schedule record and the counters.

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <random>
#include <vector>

#include "capability/capability_set.h"
#include "identity/entity.h"
#include "mesh/connect/direct_upgrade.h"
#include "mesh/connect/traversal_arms.h"
#include "mesh/lifecycle.h"
#include "mesh/nat_state.h"
#include "mesh/node.h"
#include "mesh/node_core.h"
#include "mesh/peer_table.h"
#include "mesh/node_test_util.h"
#include "net/peer_session.h"
#include "support/wait.h"

namespace zor::mesh {
namespace traversal_upgrade_road_test {

using zor::testing::wait_until;

struct Dial {
    SocketAddr addr;
    std::array<uint8_t, 32> key;
    uint64_t expected;
};

rt::Task<Result<bool, std::string>> record_dial(std::shared_ptr<std::mutex> mu, std::shared_ptr<std::vector<Dial>> log,
                                                Dial d, bool installed) {
    {
        std::lock_guard lk(*mu);
        log->push_back(d);
    }
    co_return installed;
}

class UpgradeRoadTest : public testing::NodeTest {
protected:
    std::shared_ptr<MeshNode> a, c;
    std::shared_ptr<std::mutex> mu = std::make_shared<std::mutex>();
    std::shared_ptr<std::vector<Dial>> dials = std::make_shared<std::vector<Dial>>();
    const SocketAddr c_public = SocketAddr::v4({198, 51, 100, 20}, 7000);

    void TearDown() override {
        for (auto* n : {&a, &c}) {
            if (*n) run((*n)->shutdown());
        }
    }
    std::shared_ptr<MeshNode> make(bool auto_upgrade) {
        std::random_device rd;
        std::array<uint8_t, 32> seed;
        for (auto& x : seed) x = static_cast<uint8_t>(rd());
        auto cfg = loopback_config();
        cfg.min_reannounce_interval = Duration::from_millis(1);
        cfg.auto_direct_upgrade = auto_upgrade;
        auto r = run(MeshNode::create(identity::EntityKeypair::from_seed(seed), std::move(cfg)));
        EXPECT_TRUE(r) << r.error().display();
        return r ? *r : nullptr;
    }
    void build(NatClass c_class) {
        a = make(false);
        c = make(false);
        ASSERT_TRUE(a && c);
        auto accepted = rt->spawn(c->accept(a->node_id()));
        ASSERT_TRUE(run(a->connect(c->local_addr(), c->core()->static_keys.public_key, c->node_id())));
        ASSERT_TRUE(run(accepted.join()));
        ASSERT_TRUE(a->start());
        ASSERT_TRUE(c->start());
        ASSERT_TRUE(c->nat()->apply_reclassification(c_class, c_public, 2, monotonic_nanos()));
        ASSERT_TRUE(run(c->announce_capabilities(capability::CapabilitySet{})));
        ASSERT_TRUE(wait_until([&] { return a->peer_reflex_addr(c->node_id()) == c_public; }));
        // From here A takes C for a peer it reaches through someone else.
        (void)a->peers()->path_index.remove(net::PeerAddr::udp(c->local_addr()));
    }
    UpgradeDeps deps_of(const MeshNode& n, bool installed = true) {
        UpgradeDeps deps;
        deps.ctx = make_traversal_context(n);
        deps.dial = [mu = mu, dials = dials, installed](SocketAddr addr, std::array<uint8_t, 32> key, uint64_t,
                                                        uint64_t expected) {
            return record_dial(mu, dials, Dial{addr, key, expected}, installed);
        };
        deps.retry_step = Duration::from_millis(1);
        return deps;
    }
    TraversalOutcome attempt(const MeshNode& from, uint64_t peer, bool installed = true) {
        const auto ctx = make_traversal_context(from);
        EXPECT_TRUE(ctx->nat->upgrades->try_claim(peer, monotonic_nanos()));
        return run(direct_upgrade_peer(deps_of(from, installed), peer, UpgradeClaim(ctx->nat->upgrades, peer)));
    }
    size_t dial_count() {
        std::lock_guard lk(*mu);
        return dials->size();
    }
};

TEST_F(UpgradeRoadTest, TheKeyHolderDialsAndSwapsTheSession) {
    build(NatClass::Open);
    // A holds C's key: A dials; C, holding none of A's, never does.
    EXPECT_TRUE(initiates_upgrade(*make_traversal_context(*a), c->node_id(), false));
    EXPECT_FALSE(initiates_upgrade(*make_traversal_context(*c), a->node_id(), false));
    EXPECT_EQ(upgrade_scan(*make_traversal_context(*a), false, monotonic_nanos()),
              std::vector<uint64_t>{c->node_id()});
    a->nat()->upgrades->clear_in_flight(c->node_id());

    const uint64_t session = a->peers()->session_of(c->node_id())->session_id();
    const TraversalOutcome out = attempt(*a, c->node_id());
    EXPECT_EQ(out.path, TraversalPath::Direct) << out.reason;
    ASSERT_EQ(dial_count(), 1u);
    EXPECT_EQ(dials->front().addr, c_public);
    EXPECT_EQ(dials->front().key, c->core()->static_keys.public_key);
    EXPECT_EQ(dials->front().expected, session);
    const TraversalSnapshot s = a->traversal_stats();
    EXPECT_EQ(s.upgrades_attempted, 1u);
    EXPECT_EQ(s.upgrades_succeeded, 1u);
    const auto rec = a->nat()->upgrades->get(c->node_id());
    ASSERT_TRUE(rec);
    EXPECT_TRUE(rec->direct);
    EXPECT_FALSE(rec->in_flight);
    // Direct: never looked at again until the class changes.
    EXPECT_TRUE(upgrade_scan(*make_traversal_context(*a), false, monotonic_nanos() + 1'000'000'000'000).empty());
}

TEST_F(UpgradeRoadTest, ALostRaceOrAFailedDialBacksOff) {
    build(NatClass::Open);
    const uint64_t before = monotonic_nanos();
    const TraversalOutcome out = attempt(*a, c->node_id(), /*installed=*/false);
    EXPECT_EQ(out.path, TraversalPath::Failed);
    EXPECT_EQ(dial_count(), 1u);  // a replaced session ends the attempt: no retry
    const auto rec = a->nat()->upgrades->get(c->node_id());
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->failures, 1u);
    EXPECT_GE(rec->next_attempt_ns, before + 3'000'000'000u);  // 4 s less at most a quarter
    EXPECT_EQ(a->traversal_stats().upgrades_succeeded, 0u);
}

TEST_F(UpgradeRoadTest, BlockedKeylessAndBusyAttemptsDialNothing) {
    build(NatClass::Cone);
    // Cone x Cone: skipped 30 s less the pair's jitter.
    ASSERT_TRUE(a->nat()->apply_reclassification(NatClass::Cone, a->local_addr(), 2, monotonic_nanos()));
    const uint64_t now = monotonic_nanos();
    TraversalOutcome out = attempt(*a, c->node_id());
    EXPECT_EQ(out.reason, "pair-blocked");
    EXPECT_EQ(out.action, PairAction::Punch);
    const auto rec = a->nat()->upgrades->get(c->node_id());
    ASSERT_TRUE(rec);
    EXPECT_GE(rec->next_attempt_ns, now + 22'500'000'000u);
    EXPECT_LE(rec->next_attempt_ns, monotonic_nanos() + 30'000'000'000u);

    // C holds no key of A's: never a dial with a zero key.
    (void)c->peers()->path_index.remove(net::PeerAddr::udp(a->local_addr()));
    ASSERT_TRUE(c->nat()->apply_reclassification(NatClass::Open, c_public, 2, monotonic_nanos()));
    const uint64_t c_now = monotonic_nanos();
    out = attempt(*c, a->node_id());
    EXPECT_EQ(out.path, TraversalPath::Skipped);
    EXPECT_EQ(out.reason, "no-static-key");
    const auto crec = c->nat()->upgrades->get(a->node_id());
    ASSERT_TRUE(crec);
    EXPECT_GE(crec->next_attempt_ns, c_now + 30'000'000'000u);

    // An application stream on the session defers the swap by a second.
    auto stream = a->open_stream(c->node_id(), 0x77777, streams::StreamOpenConfig{});
    ASSERT_TRUE(stream);
    a->nat()->upgrades->defer_until(c->node_id(), 0, 0);
    out = attempt(*a, c->node_id());
    EXPECT_EQ(out.reason, "busy");
    EXPECT_EQ(a->traversal_stats().upgrades_deferred_busy, 1u);

    EXPECT_EQ(dial_count(), 0u);
    EXPECT_EQ(a->traversal_stats().upgrades_attempted, 0u);
    EXPECT_EQ(c->traversal_stats().upgrades_attempted, 0u);
}

TEST_F(UpgradeRoadTest, TheLoopRunsOnlyWhenSwitchedOn) {
    auto on = make(true);
    auto off = make(false);
    ASSERT_TRUE(on && off);
    ASSERT_TRUE(on->start());
    ASSERT_TRUE(off->start());
    auto has_loop = [](const MeshNode& n) {
        const auto names = n.lifecycle()->task_names();
        return std::find(names.begin(), names.end(), "direct_upgrade_loop") != names.end();
    };
    EXPECT_TRUE(has_loop(*on));
    EXPECT_FALSE(has_loop(*off));
    run(on->shutdown());
    run(off->shutdown());
    const TraversalSnapshot s = off->traversal_stats();
    EXPECT_EQ(s.upgrades_attempted + s.upgrades_succeeded + s.upgrades_deferred_busy, 0u);
}

}  // namespace traversal_upgrade_road_test
}  // namespace zor::mesh
