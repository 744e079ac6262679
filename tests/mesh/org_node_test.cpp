// The node's organisation state: the admission replay cache is built at
// construction from the node's own limits.
#include <gtest/gtest.h>

#include "identity/entity.h"
#include "mesh/node.h"
#include "mesh/org_state.h"
#include "rt/time.h"
#include "node_test_util.h"
#include "support/wait.h"

namespace zor::mesh {
namespace {

using testing::NodeTest;
using namespace std::chrono_literals;

TEST_F(NodeTest, ReplayCacheIsBuiltWithTheNodesLimits) {
    auto cfg = loopback_config();
    cfg.admission_replay = {.max_entries = 2, .max_entries_per_caller = 1, .owner_reserved_entries = 1,
                            .max_entries_per_external_org = 1};
    auto r = run(MeshNode::create(identity::EntityKeypair::generate(), std::move(cfg)));
    ASSERT_TRUE(r.has_value()) << r.error().display();
    auto node = std::move(*r);
    auto replay = node->org()->replay;
    ASSERT_TRUE(replay);
    Id32 own{}, other{}, a{}, b{}, c{};
    own.fill(1);
    other.fill(2);
    a.fill(3);
    b.fill(4);
    c.fill(5);
    const auto now = ReplayInstant{} + 100s;
    EXPECT_EQ(replay->admit(a, other, own, 1, a, now + 5s, now), ReplayVerdict::Recorded);
    EXPECT_EQ(replay->admit(b, other, own, 1, a, now + 5s, now), ReplayVerdict::ExternalOrgFull);
    EXPECT_EQ(replay->admit(b, own, own, 1, a, now + 5s, now), ReplayVerdict::Recorded);
    EXPECT_EQ(replay->admit(c, own, own, 1, a, now + 5s, now), ReplayVerdict::CacheFull);
}

// A router that settles every step and never fails, counting steps.
struct CountingRouter : OrgRouter {
    std::atomic<int> steps{0};
    std::atomic<std::uint64_t> started{0};
    OrgStepOutcome step(std::uint64_t, OrgPendingUpdate, bool) override {
        steps.fetch_add(1);
        return {OrgStepOutcome::Kind::Settled, {}};
    }
    void start(std::uint64_t generation) override { started.store(generation); }
    std::optional<std::uint64_t> next_deadline() override { return std::nullopt; }
    bool is_expired(std::uint64_t) override { return false; }
};

TEST_F(NodeTest, RoutingWorkerRunsWithTheNodeAndStopsAtShutdown) {
    auto r = run(MeshNode::create(identity::EntityKeypair::generate(), loopback_config()));
    ASSERT_TRUE(r.has_value()) << r.error().display();
    auto node = std::move(*r);
    auto router = std::make_shared<CountingRouter>();
    node->org()->router = router;
    ASSERT_TRUE(node->start().has_value());
    auto shared = node->org()->routing;
    ASSERT_TRUE(zor::testing::wait_until([&] { return router->steps.load() >= 1; }));
    EXPECT_EQ(router->started.load(), 1u);
    EXPECT_TRUE(shared->running.load());
    // A producer's update wakes it.
    shared->put(OrgQueuedItems{{"a", {1}}});
    ASSERT_TRUE(zor::testing::wait_until([&] { return router->steps.load() >= 2; }));

    run(node->shutdown());
    EXPECT_FALSE(shared->running.load());
    EXPECT_EQ(shared->status_kind(), OrgRoutingStatus::Kind::Stopped);
}

// A router that always fails transiently, and sleeps that ignore the stop
// signal: the worker misses the node's shutdown and must be aborted.
struct RetryingRouter : CountingRouter {
    std::shared_ptr<OrgRoutingShared> shared;
    OrgStepOutcome step(std::uint64_t, OrgPendingUpdate, bool) override {
        steps.fetch_add(1);
        shared->put(OrgQueuedItems{{"again", {1}}});  // always more to do
        return {OrgStepOutcome::Kind::Retry, {}};
    }
};

TEST_F(NodeTest, ShutdownAbortsARoutingWorkerThatIgnoresTheStop) {
    auto r = run(MeshNode::create(identity::EntityKeypair::generate(), loopback_config()));
    ASSERT_TRUE(r.has_value()) << r.error().display();
    auto node = std::move(*r);
    auto router = std::make_shared<RetryingRouter>();
    router->shared = node->org()->routing;
    node->org()->router = router;
    OrgWorkerEnv env = OrgWorkerEnv::real();
    std::atomic<int> deaf_sleeps{0};
    env.sleep = [&deaf_sleeps](std::chrono::milliseconds, const rt::CancellationToken&) -> rt::Task<bool> {
        deaf_sleeps.fetch_add(1);
        co_await rt::sleep(std::chrono::hours(1));
        co_return true;
    };
    node->org()->routing_env = env;
    std::atomic<int> stop_calls{0};
    node->org()->routing->set_stop_callback([&] { stop_calls.fetch_add(1); });
    ASSERT_TRUE(node->start().has_value());
    // The fourth Retry in a row sleeps: the worker is now deaf to the stop.
    ASSERT_TRUE(zor::testing::wait_until([&] { return deaf_sleeps.load() >= 1; }));

    const auto began = std::chrono::steady_clock::now();
    run(node->shutdown());
    // The join bound (2 s) and the abort bound (2 s), far below the hour the
    // worker would otherwise sleep.
    EXPECT_LT(std::chrono::steady_clock::now() - began, 60s);
    auto shared = node->org()->routing;
    EXPECT_FALSE(shared->running.load());
    EXPECT_EQ(shared->status_kind(), OrgRoutingStatus::Kind::Stopped);
    EXPECT_EQ(stop_calls.load(), 1);
}

}  // namespace
}  // namespace zor::mesh
