// Subscribing this node to its reply channel at a target: the registry's
// fast path, cap and collisions, the retry of Unauthorized refusals with
// rate-limited re-announcements, the session-generation check, and the
// entries of a target forgotten when its session ends.
#include "rpc/client/reply_subscriptions.h"

#include "channel/membership.h"
#include "rpc/client/call_support.h"
#include "rt/join.h"
#include "rt/runtime.h"
#include "rt/sync.h"
#include "support/wait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <vector>

namespace zor::rpc {
namespace client_reply_subscriptions_test {

using Outcome = Result<mesh::MembershipOutcome, bus::AdapterError>;

Outcome accepted() { return mesh::MembershipOutcome{true, std::nullopt}; }
Outcome rejected(std::optional<channel::MembershipRejectReason> r) { return mesh::MembershipOutcome{false, r}; }

// Scripted node side: each Subscribe takes the next scripted outcome (the
// last one repeats); the generation can change right after a Subscribe.
struct FakeOps : ReplySubscribeOps {
    std::mutex mu;
    std::deque<Outcome> script;
    std::uint64_t generation = 4;
    std::optional<std::uint64_t> generation_after_subscribe;
    bool reannounce_ok = true;
    int subscribes = 0, reannounces = 0, indexed = 0;

    std::uint64_t session_generation(std::uint64_t) override {
        std::lock_guard l(mu);
        return generation;
    }
    rt::Task<Outcome> subscribe(std::uint64_t, wire::ChannelKey) override {
        std::lock_guard l(mu);
        ++subscribes;
        Outcome o = script.front();
        if (script.size() > 1) script.pop_front();
        if (generation_after_subscribe) generation = *generation_after_subscribe;
        co_return o;
    }
    rt::Task<bool> reannounce() override {
        ++reannounces;
        co_return reannounce_ok;
    }
    void index_reply_channel(const wire::ChannelKey&) override { ++indexed; }
};

struct Fixture {
    std::shared_ptr<rt::Runtime> runtime = rt::Runtime::create({.worker_threads = 1});
    std::shared_ptr<ReplySubscriptionRegistry> registry = std::make_shared<ReplySubscriptionRegistry>();
    std::shared_ptr<ReannounceClaims> claims = std::make_shared<ReannounceClaims>();
    std::shared_ptr<FakeOps> ops = std::make_shared<FakeOps>();

    Result<void, RpcCallError> ensure(std::uint64_t target, std::string service) {
        auto name = std::make_shared<const std::string>(service + ".replies.0000000000000001");
        return runtime->block_on(
            ensure_reply_subscription(registry, claims, ops, target, std::move(service), wire::ChannelKey(name)));
    }
};

TEST(ReplySubscriptions, FirstCallSubscribesLaterCallsSendNothing) {
    Fixture f;
    f.ops->script = {accepted()};
    ASSERT_TRUE(f.ensure(0x42, "echo").has_value());
    ASSERT_TRUE(f.ensure(0x42, "echo").has_value());
    EXPECT_EQ(f.ops->subscribes, 1);
    EXPECT_EQ(f.ops->indexed, 1);
    EXPECT_TRUE(f.registry->is_registered(0x42, wire::channel_hash("echo"), "echo"));
    // The same hash with another name is no hit.
    EXPECT_FALSE(f.registry->is_registered(0x42, wire::channel_hash("echo"), "echo2"));
}

TEST(ReplySubscriptions, CapRefusesNewPairsButServesKnownOnes) {
    Fixture f;
    f.ops->script = {accepted()};
    for (std::uint64_t t = 1; t <= 1024; ++t) f.registry->insert(t, wire::channel_hash("echo"), "echo", 4);
    EXPECT_TRUE(f.ensure(7, "echo").has_value());
    auto refused = f.ensure(2000, "echo");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().display(),
              "no route to target 0x7d0: reply-subscription registry at cap (1024 entries); refusing new "
              "(target=0x7d0, service=echo). Caller should reuse an existing target+service pair or shrink the "
              "active set.");
    EXPECT_EQ(f.ops->subscribes, 0);

    // The fault mended: a target whose session ended frees its entries.
    EXPECT_EQ(f.registry->forget_target(7), 1u);
    EXPECT_TRUE(f.ensure(2000, "echo").has_value());
    EXPECT_EQ(f.ops->subscribes, 1);
}

TEST(ReplySubscriptions, UnauthorizedIsRetriedTwiceWithOneReannouncement) {
    Fixture f;
    f.ops->script = {rejected(channel::MembershipRejectReason::Unauthorized)};
    auto r = f.ensure(0x2a, "echo");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(),
              "no route to target 0x2a: reply-channel subscribe rejected by 0x2a (connection error: membership "
              "request rejected: Some(Unauthorized)). The reply channel is bound to this node's announced identity; "
              "if this persists, the target has not pinned our EntityId (no signature-verified direct capability "
              "announcement has been received from us).");
    EXPECT_EQ(f.ops->subscribes, 3);
    EXPECT_EQ(f.ops->reannounces, 1);  // the target stays claimed
    EXPECT_EQ(f.registry->size(), 0u);

    // Accepted on the second attempt.
    Fixture g;
    g.ops->script = {rejected(channel::MembershipRejectReason::Unauthorized), accepted()};
    EXPECT_TRUE(g.ensure(0x2a, "echo").has_value());
    EXPECT_EQ(g.ops->subscribes, 2);
}

TEST(ReplySubscriptions, OtherRefusalsAndFailuresEndAtOnce) {
    struct Case {
        Outcome outcome;
        const char* inner;
    };
    const Case cases[] = {
        {rejected(channel::MembershipRejectReason::RateLimited),
         "connection error: membership request rejected: Some(RateLimited)"},
        {rejected(std::nullopt), "connection error: membership request rejected: None"},
        {Err(bus::AdapterError::connection("membership ack timeout")), "connection error: membership ack timeout"},
    };
    for (const auto& c : cases) {
        Fixture f;
        f.ops->script = {c.outcome};
        auto r = f.ensure(0x2a, "echo");
        ASSERT_FALSE(r.has_value());
        EXPECT_NE(r.error().display().find(std::string("(") + c.inner + ")"), std::string::npos) << r.error().display();
        EXPECT_EQ(f.ops->subscribes, 1);
        EXPECT_EQ(f.ops->reannounces, 0);
    }
}

TEST(ReplySubscriptions, FailedReannouncementGivesItsClaimBack) {
    Fixture f;
    f.ops->script = {rejected(channel::MembershipRejectReason::Unauthorized)};
    f.ops->reannounce_ok = false;
    ASSERT_FALSE(f.ensure(0x2a, "echo").has_value());
    EXPECT_EQ(f.ops->reannounces, 2);  // released after each failure, so claimed again
    EXPECT_EQ(f.claims->window_count(), 0u);
}

TEST(ReplySubscriptions, SessionReplacedDuringSubscribeLeavesNoEntry) {
    Fixture f;
    f.ops->script = {accepted()};
    f.ops->generation_after_subscribe = 5;
    auto r = f.ensure(0x2a, "echo");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(),
              "no route to target 0x2a: session with 0x2a failed while subscribing to the reply channel; the target "
              "dropped our roster entry, so the subscribe did not survive. Retry \u2014 the next call "
              "re-subscribes.");
    EXPECT_EQ(f.registry->size(), 0u);
    f.ops->generation_after_subscribe.reset();
    EXPECT_TRUE(f.ensure(0x2a, "echo").has_value());  // the next call subscribes again
    EXPECT_EQ(f.ops->subscribes, 2);
}

// Every Subscribe waits at a gate the test opens, then gives `outcome`.
struct GatedOps : ReplySubscribeOps {
    rt::Semaphore gate{0};
    std::atomic<int> subscribes{0};
    Outcome outcome = accepted();
    std::uint64_t session_generation(std::uint64_t) override { return 4; }
    rt::Task<Outcome> subscribe(std::uint64_t, wire::ChannelKey) override {
        subscribes.fetch_add(1);
        auto p = co_await gate.acquire(1);
        if (p) p->forget();
        co_return outcome;
    }
    rt::Task<bool> reannounce() override { co_return true; }
    void index_reply_channel(const wire::ChannelKey&) override {}
};

struct FlightFixture {
    std::shared_ptr<rt::Runtime> runtime = rt::Runtime::create({.worker_threads = 2});
    std::shared_ptr<ReplySubscriptionRegistry> registry = std::make_shared<ReplySubscriptionRegistry>();
    std::shared_ptr<ReannounceClaims> claims = std::make_shared<ReannounceClaims>();
    std::shared_ptr<GatedOps> ops = std::make_shared<GatedOps>();
    rt::JoinHandle<Result<void, RpcCallError>> start(
        std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt) {
        auto name = std::make_shared<const std::string>("echo.replies.0000000000000001");
        return runtime->spawn(
            ensure_reply_subscription(registry, claims, ops, 0x42, "echo", wire::ChannelKey(name), deadline));
    }
    Result<void, RpcCallError> join(const rt::JoinHandle<Result<void, RpcCallError>>& h) {
        auto r = runtime->block_on(h.join());
        EXPECT_TRUE(r.has_value());
        return r ? std::move(*r) : Err(RpcCallError::cancelled());
    }
};

TEST(ReplySubscriptions, CallsForAPairInProgressShareItsOneSubscribe) {
    struct Case {
        const char* what;
        Outcome outcome;
        bool ok;
    };
    for (const Case& c : {Case{"accepted", accepted(), true},
                         Case{"refused", rejected(channel::MembershipRejectReason::RateLimited), false}}) {
        FlightFixture f;
        f.ops->outcome = c.outcome;
        auto leader = f.start();
        ASSERT_TRUE(zor::testing::wait_until([&] { return f.ops->subscribes.load() == 1; })) << c.what;
        std::vector<rt::JoinHandle<Result<void, RpcCallError>>> followers;
        for (int i = 0; i < 5; ++i) followers.push_back(f.start());
        ASSERT_TRUE(zor::testing::wait_until([&] { return f.registry->calls_waiting() == 5; })) << c.what;
        f.ops->gate.add_permits(1);
        const auto first = f.join(leader);
        EXPECT_EQ(first.has_value(), c.ok) << c.what;
        for (auto& h : followers) {
            auto r = f.join(h);
            ASSERT_EQ(r.has_value(), c.ok) << c.what;
            if (!c.ok) {
                EXPECT_EQ(r.error().display(), first.error().display()) << c.what;
            }
        }
        EXPECT_EQ(f.ops->subscribes.load(), 1) << c.what;
        EXPECT_EQ(f.registry->flights_in_progress(), 0u) << c.what;
    }
}

TEST(ReplySubscriptions, AWaitingCallLeadsWhenTheLeaderIsDroppedAndStopsAtItsDeadline) {
    FlightFixture f;
    auto leader = f.start();
    ASSERT_TRUE(zor::testing::wait_until([&] { return f.ops->subscribes.load() == 1; }));
    // A call whose deadline passes while it waits: Timeout, nothing sent.
    auto hasty = f.start(std::chrono::steady_clock::now() + std::chrono::milliseconds(20));
    auto r = f.join(hasty);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, RpcCallError::Kind::Timeout);
    EXPECT_EQ(f.ops->subscribes.load(), 1);

    auto follower = f.start();
    ASSERT_TRUE(zor::testing::wait_until([&] { return f.registry->calls_waiting() == 1; }));
    leader.abort();
    (void)f.runtime->block_on(leader.join());
    // The follower finds the flight abandoned and subscribes itself.
    ASSERT_TRUE(zor::testing::wait_until([&] { return f.ops->subscribes.load() == 2; }));
    f.ops->gate.add_permits(1);
    EXPECT_TRUE(f.join(follower).has_value());
    EXPECT_TRUE(f.registry->is_registered(0x42, wire::channel_hash("echo"), "echo"));
    EXPECT_EQ(f.registry->flights_in_progress(), 0u);
}

}  // namespace client_reply_subscriptions_test
}  // namespace zor::rpc
