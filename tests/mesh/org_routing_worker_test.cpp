#include "mesh/org/routing_worker.h"

#include <gtest/gtest.h>

#include <deque>

#include "rt/runtime.h"
#include "support/wait.h"

namespace zor::mesh {
namespace org_routing_worker_test {

using namespace std::chrono_literals;
using K = OrgStepOutcome::Kind;
using S = OrgRoutingStatus::Kind;

// A router that answers from a script. Each answered step puts a fresh
// queued update so that the worker steps again at once; an exhausted script
// stops the node.
struct ScriptedRouter : OrgRouter {
    std::shared_ptr<OrgRoutingShared> shared;
    rt::CancellationToken stop;
    std::deque<K> script;
    std::vector<std::uint64_t> starts;
    std::vector<S> status_at_step;  // status seen as each step begins
    std::vector<std::size_t> update_kind;  // variant index of each update
    std::vector<bool> expired_at_step;
    std::optional<std::uint64_t> deadline;
    int expired_queries = 0;
    std::function<void()> on_step_hook;

    OrgStepOutcome step(std::uint64_t, OrgPendingUpdate update, bool expired) override {
        status_at_step.push_back(shared->status_kind());
        update_kind.push_back(update.index());
        expired_at_step.push_back(expired);
        if (on_step_hook) on_step_hook();
        if (script.empty()) {
            stop.cancel();
            return {K::Settled, {}};
        }
        const K k = script.front();
        script.pop_front();
        if (k != K::Failed) shared->put(OrgQueuedItems{{"k", {1}}});
        return {k, k == K::Failed ? "router failed" : ""};
    }
    void start(std::uint64_t generation) override { starts.push_back(generation); }
    std::optional<std::uint64_t> next_deadline() override { return deadline; }
    bool is_expired(std::uint64_t) override {
        ++expired_queries;
        return true;
    }
};

struct Recorder {
    std::vector<std::chrono::milliseconds> sleeps;
    std::chrono::steady_clock::time_point mono = std::chrono::steady_clock::time_point{} + 1000s;

    OrgWorkerEnv env() {
        OrgWorkerEnv e;
        e.sleep = [this](std::chrono::milliseconds d, const rt::CancellationToken& stop) -> rt::Task<bool> {
            sleeps.push_back(d);
            co_return !stop.is_cancelled();
        };
        e.mono_now = [this] { return mono; };
        e.wall_secs = [] { return std::uint64_t{1'700'000'000}; };
        return e;
    }
};

class OrgRoutingWorker : public ::testing::Test {
protected:
    std::shared_ptr<rt::Runtime> rt = rt::Runtime::create(rt::RuntimeOptions{.worker_threads = 2});
    std::shared_ptr<OrgRoutingShared> shared = std::make_shared<OrgRoutingShared>();
    std::shared_ptr<ScriptedRouter> router = std::make_shared<ScriptedRouter>();
    Recorder rec;

    void SetUp() override { router->shared = shared; }
};

TEST(OrgRoutingPolicy, BackoffAndRestartDelays) {
    const std::int64_t expect[] = {0, 0, 0, 0, 2, 4, 8, 16, 32, 64, 128, 250, 250};
    for (std::uint32_t n = 0; n < std::size(expect); ++n) EXPECT_EQ(org_routing_backoff(n).count(), expect[n]) << n;
    EXPECT_EQ(org_routing_backoff(UINT32_MAX).count(), 250);
    for (std::size_t k = 0; k < 5; ++k) EXPECT_EQ(org_routing_restart_delay(k)->count(), 100 << k);
    EXPECT_FALSE(org_routing_restart_delay(5));
}

TEST_F(OrgRoutingWorker, RetriesPaceThenGoStaleAndSettleBack) {
    router->script = {K::Settled};
    for (int i = 0; i < 12; ++i) router->script.push_back(K::Retry);
    router->script.push_back(K::Settled);
    rt->block_on(run_org_routing_worker(shared, router, router->stop, rec.env()));

    // The first step of a run is a full resynchronisation, published Stale.
    ASSERT_EQ(router->update_kind.size(), 15u);
    EXPECT_EQ(router->update_kind[0], 2u);
    EXPECT_EQ(router->status_at_step[0], S::Stale);
    // Current after it settled, through the seventh Retry.
    for (int i = 1; i <= 8; ++i) {
        EXPECT_EQ(router->status_at_step[i], S::Current) << i;
        EXPECT_EQ(router->update_kind[i], 1u) << i;
    }
    // From the eighth Retry on: stale, queued items replaced by resyncs.
    for (int i = 9; i <= 13; ++i) {
        EXPECT_EQ(router->status_at_step[i], S::Stale) << i;
        EXPECT_EQ(router->update_kind[i], 2u) << i;
    }
    EXPECT_EQ(router->status_at_step[14], S::Current);  // the settled resync
    EXPECT_EQ(shared->stale_transitions.load(), 1u);
    EXPECT_EQ(shared->longest_failure_run.load(), 12u);
    EXPECT_EQ(shared->failure_run.load(), 0u);

    const std::vector<std::chrono::milliseconds> expect = {2ms, 4ms, 8ms, 16ms, 32ms, 64ms, 128ms, 250ms, 250ms};
    EXPECT_EQ(rec.sleeps, expect);
    EXPECT_EQ(shared->status_kind(), S::Stopped);
    EXPECT_FALSE(shared->running.load());
    EXPECT_EQ(router->starts, std::vector<std::uint64_t>{1});
}

TEST_F(OrgRoutingWorker, FailedRunsRestartThenStopAtTheSixth) {
    router->script = {K::Failed, K::Failed, K::Failed, K::Failed, K::Failed, K::Failed};
    rt->block_on(run_org_routing_worker(shared, router, router->stop, rec.env()));
    const std::vector<std::chrono::milliseconds> expect = {100ms, 200ms, 400ms, 800ms, 1600ms};
    EXPECT_EQ(rec.sleeps, expect);
    EXPECT_EQ(router->starts, (std::vector<std::uint64_t>{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(shared->status_kind(), S::Stopped);
    EXPECT_FALSE(shared->running.load());
}

TEST_F(OrgRoutingWorker, FailuresOutsideTheWindowAreForgotten) {
    router->script = {K::Failed, K::Failed, K::Failed};
    // Each failed run is 300 s after the one before.
    router->on_step_hook = [this] { rec.mono += 300s; };
    rt->block_on(run_org_routing_worker(shared, router, router->stop, rec.env()));
    const std::vector<std::chrono::milliseconds> expect = {100ms, 100ms, 100ms};
    EXPECT_EQ(rec.sleeps, expect);
    EXPECT_EQ(router->starts.size(), 4u);
}

TEST_F(OrgRoutingWorker, PastDeadlineAsksExpiryAtOnce) {
    router->deadline = 1'600'000'000;  // before the injected wall clock
    router->script = {K::Settled};
    // The expiry notification wakes the tasks waiting when it fires and
    // stores nothing, so an observer registers (takes its ticket) before the
    // worker runs. The waiter starts only after the worker ended: it must
    // still see the wake-up through its ticket.
    const rt::Notify::Ticket ticket = shared->expiry.ticket();
    // Every pass finds the deadline passed: the router is asked at once and
    // its step sees the expired flag.
    rt->block_on(run_org_routing_worker(shared, router, router->stop, rec.env()));
    std::atomic<bool> expiry_woken{false};
    auto waiter = rt->spawn([](std::shared_ptr<OrgRoutingShared> s, rt::Notify::Ticket t,
                               std::atomic<bool>* flag) -> rt::Task<void> {
        co_await s->expiry.notified(t);
        flag->store(true);
    }(shared, ticket, &expiry_woken));
    EXPECT_GE(router->expired_queries, 1);
    ASSERT_GE(router->expired_at_step.size(), 2u);
    EXPECT_TRUE(router->expired_at_step[0]);
    EXPECT_TRUE(router->expired_at_step[1]);
    EXPECT_TRUE(rec.sleeps.empty());
    EXPECT_TRUE(zor::testing::wait_until([&] { return expiry_woken.load(); }));
}

TEST_F(OrgRoutingWorker, SecondInstanceStopsAndAbortClearsTheFlag) {
    // A router that settles and queues nothing: the first instance parks on
    // its wake-up after the run's resync.
    struct Parked : ScriptedRouter {
        std::atomic<int> steps{0};
        OrgStepOutcome step(std::uint64_t, OrgPendingUpdate, bool) override {
            steps.fetch_add(1);
            return {K::Settled, {}};
        }
    };
    auto parked = std::make_shared<Parked>();
    parked->shared = shared;
    auto first = rt->spawn(run_org_routing_worker(shared, parked, parked->stop, rec.env()));
    ASSERT_TRUE(zor::testing::wait_until([&] { return parked->steps.load() == 1; }));
    EXPECT_TRUE(shared->running.load());
    EXPECT_EQ(shared->status_kind(), S::Current);

    auto second = std::make_shared<ScriptedRouter>();
    second->shared = shared;
    rt->block_on(run_org_routing_worker(shared, second, second->stop, rec.env()));
    EXPECT_EQ(shared->status_kind(), S::Stopped);
    EXPECT_TRUE(shared->running.load());  // the first still holds it
    EXPECT_TRUE(second->starts.empty());

    first.abort();
    ASSERT_TRUE(zor::testing::wait_until([&] { return first.is_finished(); }));
    EXPECT_FALSE(shared->running.load());
    EXPECT_EQ(shared->status_kind(), S::Stopped);
    EXPECT_EQ(parked->steps.load(), 1);
}

// A router that settles every step and queues nothing: the worker parks on
// its wake-up once the run's resync settled.
struct ParkedRouter : ScriptedRouter {
    std::atomic<int> steps{0};
    OrgStepOutcome step(std::uint64_t, OrgPendingUpdate, bool) override {
        steps.fetch_add(1);
        return {K::Settled, {}};
    }
};

TEST_F(OrgRoutingWorker, ClosedCommandChannelEndsTheWorkerAndIsCounted) {
    auto parked = std::make_shared<ParkedRouter>();
    parked->shared = shared;
    std::atomic<int> stop_calls{0};
    shared->set_stop_callback([&] { stop_calls.fetch_add(1); });
    auto tx = shared->open_commands();
    auto worker = rt->spawn(run_org_routing_worker(shared, parked, parked->stop, rec.env()));
    ASSERT_TRUE(zor::testing::wait_until([&] { return parked->steps.load() == 1; }));

    // A command only wakes the worker: nothing is pending, so no step.
    ASSERT_TRUE(tx.try_send(OrgRoutingCommand{}).has_value());
    ASSERT_TRUE(zor::testing::wait_until([&] { return tx.capacity() == kOrgRoutingCommandCapacity; }));
    EXPECT_EQ(parked->steps.load(), 1);
    EXPECT_EQ(shared->status_kind(), S::Current);
    EXPECT_EQ(stop_calls.load(), 0);

    tx = rt::mpsc::Sender<OrgRoutingCommand>{};  // the last sender: the channel closes
    ASSERT_TRUE(zor::testing::wait_until([&] { return worker.is_finished(); }));
    EXPECT_EQ(shared->channel_closed_stops.load(), 1u);
    EXPECT_EQ(shared->status_kind(), S::Stopped);
    EXPECT_FALSE(shared->running.load());
    EXPECT_EQ(stop_calls.load(), 1);
}

TEST_F(OrgRoutingWorker, ChannelClosedAtShutdownIsNotCounted) {
    auto parked = std::make_shared<ParkedRouter>();
    parked->shared = shared;
    auto tx = shared->open_commands();
    auto worker = rt->spawn(run_org_routing_worker(shared, parked, parked->stop, rec.env()));
    ASSERT_TRUE(zor::testing::wait_until([&] { return parked->steps.load() == 1; }));
    shared->shutdown.store(true);
    tx = rt::mpsc::Sender<OrgRoutingCommand>{};
    ASSERT_TRUE(zor::testing::wait_until([&] { return worker.is_finished(); }));
    EXPECT_EQ(shared->channel_closed_stops.load(), 0u);
    EXPECT_EQ(shared->status_kind(), S::Stopped);
}

TEST_F(OrgRoutingWorker, RestartedRunKeepsListeningOnTheSameChannel) {
    // One failed run, then a parked second run; closing the channel then
    // ends the second run, so the restart took the owner's channel back.
    struct FailOnce : ParkedRouter {
        OrgStepOutcome step(std::uint64_t g, OrgPendingUpdate u, bool e) override {
            if (steps.load() == 0) {
                steps.fetch_add(1);
                return {K::Failed, "router failed"};
            }
            return ParkedRouter::step(g, std::move(u), e);
        }
    };
    auto router2 = std::make_shared<FailOnce>();
    router2->shared = shared;
    auto tx = shared->open_commands();
    auto worker = rt->spawn(run_org_routing_worker(shared, router2, router2->stop, rec.env()));
    ASSERT_TRUE(zor::testing::wait_until([&] { return router2->steps.load() == 2; }));
    tx = rt::mpsc::Sender<OrgRoutingCommand>{};
    ASSERT_TRUE(zor::testing::wait_until([&] { return worker.is_finished(); }));
    EXPECT_EQ(shared->channel_closed_stops.load(), 1u);
    EXPECT_EQ(router2->starts, (std::vector<std::uint64_t>{1, 2}));
}

TEST_F(OrgRoutingWorker, AbortMidWaitRunsTheExitEffectsOnce) {
    auto parked = std::make_shared<ParkedRouter>();
    parked->shared = shared;
    std::atomic<int> stop_calls{0};
    std::atomic<bool> flag_at_callback{false};
    shared->set_stop_callback([&] {
        stop_calls.fetch_add(1);
        // Stopped is published before the callback, the flag cleared after.
        flag_at_callback.store(shared->running.load() && shared->status_kind() == S::Stopped);
    });
    auto worker = rt->spawn(run_org_routing_worker(shared, parked, parked->stop, rec.env()));
    ASSERT_TRUE(zor::testing::wait_until([&] { return parked->steps.load() == 1; }));
    worker.abort();
    ASSERT_TRUE(zor::testing::wait_until([&] { return worker.is_finished(); }));
    EXPECT_EQ(shared->status_kind(), S::Stopped);
    EXPECT_FALSE(shared->running.load());
    EXPECT_EQ(stop_calls.load(), 1);
    EXPECT_TRUE(flag_at_callback.load());
}

TEST_F(OrgRoutingWorker, DroppedBeforeItRanChangesNothing) {
    std::atomic<int> stop_calls{0};
    shared->set_stop_callback([&] { stop_calls.fetch_add(1); });
    shared->status.store(std::make_shared<const OrgRoutingStatus>(OrgRoutingStatus{S::Current, 7}));
    {
        auto never_run = run_org_routing_worker(shared, router, router->stop, rec.env());
    }
    EXPECT_EQ(shared->status_kind(), S::Current);
    EXPECT_EQ(shared->status.load()->generation, 7u);
    EXPECT_EQ(stop_calls.load(), 0);
    EXPECT_FALSE(shared->running.load());
}

}  // namespace org_routing_worker_test
}  // namespace zor::mesh
