// The large-response sender: fragments in order on the pinned session that
// reassemble to the handler's response; eight node-wide transfer slots and
// Overloaded for a ninth; the deadline, cancellation, a replaced session and
// a failed send; a dropped transfer gives its slot back.
#include "rpc/server/large_response.h"

#include "base/endian.h"
#include "rpc/wire/fragment.h"
#include "rpc/wire/frame.h"
#include "rt/runtime.h"
#include "rt/select.h"
#include "support/wait.h"
#include "wire/channel_key.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace zor::rpc {
namespace large_response_test {

using zor::testing::wait_until;

constexpr std::uint64_t kTarget = 0xB0B;
constexpr std::uint64_t kSession = 41;
constexpr std::uint64_t kOrigin = 0x00000000cafef00dull;
constexpr std::uint64_t kLocalOrigin = 0x1122334455667788ull;

struct FragmentSeen {
    RpcFrameHeader meta;
    TransferRoute route;
    RpcResponse response;
};

class FakeLink : public LargeResponseLink {
public:
    std::atomic<bool> shutdown{false};
    std::atomic<std::uint64_t> session{kSession};
    // Sends of fragment `fail_at` (counted over all transfers) fail.
    std::atomic<int> fail_at{-1};
    // While set, every fragment send waits for `gate` (one permit per send).
    std::atomic<bool> gated{false};
    rt::Semaphore gate{0};
    std::atomic<int> cancel_at{-1};
    std::shared_ptr<RpcCallContext> cancel_ctx;

    std::mutex mu;
    std::vector<FragmentSeen> fragments;
    std::vector<std::pair<TransferRoute, Bytes>> failures;
    std::atomic<int> sends{0};

    bool shutting_down() const override { return shutdown.load(); }
    bool session_current(std::uint64_t target, std::uint64_t s) const override {
        return target == kTarget && s == session.load();
    }
    // Woken when the test replaces the session, as the node's session table
    // wakes its transfers.
    rt::Notify ended;
    mutable std::atomic<int> session_waits{0};
    void replace_session(std::uint64_t s) {
        session = s;
        ended.notify_waiters();
    }
    rt::Task<void> session_ended(std::uint64_t target, std::uint64_t s) const override {
        for (;;) {
            const auto ticket = ended.ticket();
            if (shutting_down() || !session_current(target, s)) co_return;
            session_waits.fetch_add(1);
            co_await ended.notified(ticket);
        }
    }
    std::uint64_t local_origin() const override { return kLocalOrigin; }
    rt::Task<bool> send_fragment(TransferRoute route, Bytes frame) override {
        const int n = sends.fetch_add(1);
        if (gated.load()) {
            auto p = co_await gate.acquire(1);
            if (p) p->forget();
        }
        if (n == fail_at.load()) co_return false;
        FragmentSeen seen;
        seen.route = route;
        auto meta = parse_rpc_frame_header(frame.span());  // reads the 24-byte header (and 8 more)
        EXPECT_TRUE(meta);
        if (meta) seen.meta = *meta;
        auto r = RpcResponse::decode(frame.slice(kRpcMetaLen));
        EXPECT_TRUE(r);
        if (r) seen.response = std::move(*r);
        {
            std::lock_guard lk(mu);
            fragments.push_back(std::move(seen));
        }
        if (n == cancel_at.load() && cancel_ctx) cancel_ctx->cancel();
        co_return true;
    }
    rt::Task<void> send_failure(TransferRoute route, Bytes frame) override {
        std::lock_guard lk(mu);
        failures.emplace_back(route, std::move(frame));
        co_return;
    }

    std::size_t fragment_count() {
        std::lock_guard lk(mu);
        return fragments.size();
    }
    std::size_t failure_count() {
        std::lock_guard lk(mu);
        return failures.size();
    }
    RpcResponse failure(std::size_t i) {
        std::lock_guard lk(mu);
        auto r = RpcResponse::decode(failures.at(i).second.slice(kRpcFrameHeaderLen));
        EXPECT_TRUE(r);
        return r ? *r : RpcResponse{};
    }
};

RpcResponse response_of_encoded_len(std::size_t n) {
    RpcResponse r;
    std::vector<std::uint8_t> body(n - 7);
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<std::uint8_t>(i * 31 + 7);
    r.body = Bytes::from_vector(std::move(body));
    return r;
}

std::string failure_text(std::string_view m) {
    return "large RPC response: " + std::string(m) + "; handler may have completed; do not automatically retry";
}

struct Fixture {
    std::shared_ptr<rt::Runtime> runtime = rt::Runtime::create({.worker_threads = 2});
    std::shared_ptr<FakeLink> link = std::make_shared<FakeLink>();
    std::shared_ptr<rt::Semaphore> slots = std::make_shared<rt::Semaphore>(kLargeResponseSlots);
    LargeResponseTimings timings{};
    std::string service = "echo";

    std::shared_ptr<ReplyRouteCache> routes = std::make_shared<ReplyRouteCache>(16);
    LargeResponseSender sender() const { return LargeResponseSender(service, link, slots, routes, timings); }
    LargeResponseJob job(std::size_t encoded, std::uint64_t call_id = 9, std::uint64_t deadline_ns = 0) {
        LargeResponseJob j;
        j.response = response_of_encoded_len(encoded);
        j.context = std::make_shared<RpcCallContext>();
        j.target = kTarget;
        j.session = kSession;
        j.caller_origin = kOrigin;
        j.call_id = call_id;
        j.deadline_ns = deadline_ns;
        return j;
    }
    void run(LargeResponseJob j) { runtime->block_on(sender().transfer(std::move(j))); }
    rt::JoinHandle<void> start(LargeResponseJob j) { return runtime->spawn(sender().transfer(std::move(j))); }
};

TEST(LargeResponse, FragmentsReassembleInOrderOnThePinnedRoute) {
    for (const std::size_t encoded : {std::size_t{10'007}, std::size_t{1'048'576}}) {
        Fixture f;
        const RpcResponse original = response_of_encoded_len(encoded);
        f.routes->put(ReplyRouteKey{kTarget, kOrigin, 9}, ReplyRoute{kTarget, kSession});
        f.run(f.job(encoded));
        const std::size_t want = (encoded + kFragmentSlice - 1) / kFragmentSlice;
        ASSERT_EQ(f.link->fragment_count(), want) << encoded;
        EXPECT_EQ(want, encoded == 10'007 ? 3u : 256u);

        char hex[17];
        std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(kOrigin));
        const std::uint64_t hash = wire::channel_hash(std::string("echo.replies.") + hex);
        std::vector<std::uint8_t> joined;
        for (std::size_t i = 0; i < want; ++i) {
            const auto& fr = f.link->fragments[i];
            EXPECT_EQ(fr.meta.kind, 17);
            EXPECT_EQ(fr.meta.origin, kLocalOrigin);
            EXPECT_EQ(fr.meta.call_id, 9u);
            EXPECT_EQ(fr.route.session, kSession);
            EXPECT_EQ(fr.route.channel_hash, hash);
            EXPECT_EQ(fr.route.routing_word, hash | (std::uint64_t{1} << 48));
            ASSERT_EQ(fr.response.headers.size(), 1u);
            const auto& v = fr.response.headers[0].value;
            ASSERT_EQ(v.size(), 6u);
            EXPECT_EQ(load_le<std::uint32_t>(reinterpret_cast<const std::uint8_t*>(v.data())), encoded);
            EXPECT_EQ(load_le<std::uint16_t>(reinterpret_cast<const std::uint8_t*>(v.data()) + 4), i);
            joined.insert(joined.end(), fr.response.body.begin(), fr.response.body.end());
        }
        auto whole = RpcResponse::decode(Bytes::from_vector(std::move(joined)));
        ASSERT_TRUE(whole);
        EXPECT_EQ(*whole, original);
        EXPECT_EQ(f.link->failure_count(), 0u);
        EXPECT_EQ(f.routes->size(), 0u) << "the call's cached reply route is not used again";
        EXPECT_EQ(f.slots->available_permits(), kLargeResponseSlots);
    }
}

TEST(LargeResponse, NinthConcurrentTransferIsOverloadedAtOnce) {
    Fixture f;
    f.link->gated = true;
    std::vector<rt::JoinHandle<void>> running;
    for (std::uint64_t i = 0; i < 8; ++i) running.push_back(f.start(f.job(10'007, 100 + i)));
    ASSERT_TRUE(wait_until([&] { return f.link->sends.load() == 8; })) << "eight transfers hold a slot each";
    EXPECT_EQ(f.slots->available_permits(), 0u);

    f.run(f.job(10'007, 200));
    ASSERT_EQ(f.link->failure_count(), 1u);
    const RpcResponse refused = f.link->failure(0);
    EXPECT_EQ(refused.status, RpcStatus(RpcStatus::Kind::Overloaded));
    EXPECT_EQ(refused.body.view(), failure_text("sender capacity exhausted; no fragments sent"));
    {
        // The failure frame: the event header, the channel hash, the response.
        std::lock_guard lk(f.link->mu);
        auto h = parse_rpc_frame_header(f.link->failures[0].second.span());
        ASSERT_TRUE(h);
        EXPECT_EQ(h->call_id, 200u);
        EXPECT_EQ(h->channel_hash, f.link->failures[0].first.channel_hash);
    }
    EXPECT_EQ(f.link->sends.load(), 8) << "no fragment of the refused transfer";

    f.link->gated = false;
    f.link->gate.add_permits(1000);
    for (auto& h : running) (void)f.runtime->block_on(h.join());
    EXPECT_EQ(f.slots->available_permits(), kLargeResponseSlots);
    f.run(f.job(10'007, 201));
    EXPECT_EQ(f.link->failure_count(), 1u) << "a freed slot takes the next transfer";
}

TEST(LargeResponse, DeadlineAndSendFailureAreReportedCancellationIsNot) {
    struct Case {
        const char* what;
        std::uint64_t deadline_ns;
        int fail_at;
        int cancel_at;
        std::size_t fragments;
        const char* failure;  // nullptr: no failure reply
    };
    const Case cases[] = {
        {"deadline already passed", 1, -1, -1, 0, "transfer deadline exhausted"},
        {"third send fails", 0, 2, -1, 2, "fragment send failed"},
        {"cancelled after two fragments", 0, -1, 1, 2, nullptr},
    };
    for (const auto& c : cases) {
        Fixture f;
        f.link->fail_at = c.fail_at;
        f.link->cancel_at = c.cancel_at;
        auto j = f.job(40'000, 9, c.deadline_ns);
        f.link->cancel_ctx = j.context;
        f.run(std::move(j));
        EXPECT_EQ(f.link->fragment_count(), c.fragments) << c.what;
        ASSERT_EQ(f.link->failure_count(), c.failure ? 1u : 0u) << c.what;
        if (c.failure) {
            const RpcResponse r = f.link->failure(0);
            EXPECT_EQ(r.status, RpcStatus(RpcStatus::Kind::Internal)) << c.what;
            EXPECT_EQ(r.body.view(), failure_text(c.failure)) << c.what;
        }
        EXPECT_EQ(f.slots->available_permits(), kLargeResponseSlots) << c.what;
    }
}

TEST(LargeResponse, PreChecksEndTheTransferSilently) {
    struct Case {
        const char* what;
        bool cancelled;
        bool shutdown;
        std::uint64_t session;
        std::string service;
    };
    const Case cases[] = {
        {"cancelled", true, false, kSession, "echo"},
        {"node shutting down", false, true, kSession, "echo"},
        {"session replaced", false, false, kSession + 1, "echo"},
        {"no valid reply channel name", false, false, kSession, std::string(240, 's')},
    };
    for (const auto& c : cases) {
        Fixture f;
        f.service = c.service;
        f.link->shutdown = c.shutdown;
        f.link->session = c.session;
        auto j = f.job(40'000);
        if (c.cancelled) j.context->cancel();
        f.run(std::move(j));
        EXPECT_EQ(f.link->sends.load(), 0) << c.what;
        EXPECT_EQ(f.link->failure_count(), 0u) << c.what;
        EXPECT_EQ(f.slots->available_permits(), kLargeResponseSlots) << c.what;
    }
}

TEST(LargeResponse, ReplacedSessionStopsTheTransferWithoutAReply) {
    Fixture f;
    f.link->gated = true;
    auto h = f.start(f.job(1'048'576));
    ASSERT_TRUE(wait_until([&] { return f.link->sends.load() == 1 && f.link->session_waits.load() == 1; }));
    f.link->replace_session(kSession + 1);  // the caller's session was replaced
    (void)f.runtime->block_on(h.join());
    EXPECT_EQ(f.link->fragment_count(), 0u) << "the send in progress was dropped";
    EXPECT_EQ(f.link->sends.load(), 1);
    EXPECT_EQ(f.link->failure_count(), 0u);
    EXPECT_EQ(f.slots->available_permits(), kLargeResponseSlots);
}

TEST(LargeResponse, DroppedTransferGivesItsSlotBack) {
    Fixture f;
    f.link->gated = true;
    auto h = f.start(f.job(40'000));
    ASSERT_TRUE(wait_until([&] { return f.link->sends.load() == 1; }));
    EXPECT_EQ(f.slots->available_permits(), kLargeResponseSlots - 1);
    h.abort();
    (void)f.runtime->block_on(h.join());
    EXPECT_TRUE(wait_until([&] { return f.slots->available_permits() == kLargeResponseSlots; }));
}

}  // namespace large_response_test
}  // namespace zor::rpc
