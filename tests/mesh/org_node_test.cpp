// The node's organisation state: the admission replay cache is built at
// construction from the node's own limits.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>

#include "identity/entity.h"
#include "mesh/node.h"
#include "mesh/org_state.h"
#include "mesh/timings.h"
#include "rt/time.h"
#include "node_test_util.h"
#include "support/wait.h"

namespace zor::mesh {
namespace org_node_test {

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
    // A node's own bounds: 2 s for each task to end by itself, then 2 s for
    // the aborted ones.
    EXPECT_EQ(MeshTimings{}.task_join_bound, Duration::from_secs(2));
    EXPECT_EQ(MeshTimings{}.task_abort_join_bound, Duration::from_secs(2));
    // Here shrunk, so the order of events can be checked without waiting
    // seconds: the worker is aborted only once the join bound has passed
    // since the stop, and before the shutdown returns.
    auto cfg = loopback_config();
    cfg.timings.task_join_bound = Duration::from_millis(300);
    cfg.timings.task_abort_join_bound = Duration::from_millis(300);
    auto r = run(MeshNode::create(identity::EntityKeypair::generate(), std::move(cfg)));
    ASSERT_TRUE(r.has_value()) << r.error().display();
    auto node = std::move(*r);
    auto router = std::make_shared<RetryingRouter>();
    router->shared = node->org()->routing;
    node->org()->router = router;
    OrgWorkerEnv env = OrgWorkerEnv::real();
    std::atomic<int> deaf_sleeps{0};
    // When the deaf sleep's frame went (steady ticks; 0 while it lives).
    std::atomic<std::int64_t> sleep_gone_at{0};
    struct MarksItsEnd {
        std::atomic<std::int64_t>* at;
        ~MarksItsEnd() { at->store(std::chrono::steady_clock::now().time_since_epoch().count()); }
    };
    env.sleep = [&deaf_sleeps, &sleep_gone_at](std::chrono::milliseconds,
                                               const rt::CancellationToken&) -> rt::Task<bool> {
        MarksItsEnd mark{&sleep_gone_at};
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
    ASSERT_EQ(sleep_gone_at.load(), 0);

    const auto began = std::chrono::steady_clock::now();
    run(node->shutdown());
    const auto returned = std::chrono::steady_clock::now();
    // The hour-long sleep ended by the abort, not by itself: after the join
    // bound from the stop, before the shutdown returned.
    const std::int64_t gone = sleep_gone_at.load();
    ASSERT_NE(gone, 0) << "the deaf worker outlived the shutdown";
    const std::chrono::steady_clock::time_point gone_at{std::chrono::steady_clock::duration(gone)};
    EXPECT_GE(gone_at - began, 300ms);
    EXPECT_LE(gone_at, returned);
    auto shared = node->org()->routing;
    EXPECT_FALSE(shared->running.load());
    EXPECT_EQ(shared->status_kind(), OrgRoutingStatus::Kind::Stopped);
    EXPECT_EQ(stop_calls.load(), 1);
}

}  // namespace org_node_test
}  // namespace zor::mesh
