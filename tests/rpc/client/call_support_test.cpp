// The caller's shared pieces: call errors and their texts, service channels
// and their cache, request deadlines, trace headers, the CANCEL frame,
// re-announce claims, call events and spans, call ids, the pending-call
// table with its local cancel, failed targets and sweep, the per-call bounds
// and the unary call guard.
#include "rpc/client/call_channel.h"
#include "rpc/client/call_error.h"
#include "rpc/client/call_support.h"
#include "rpc/client/client_state.h"
#include "rpc/client/framing.h"
#include "rpc/client/pending_calls.h"
#include "rpc/client/server_stream.h"

#include "base/duration.h"
#include "mesh/cancel_table.h"

#include <gtest/gtest.h>

#include <limits>
#include <mutex>
#include <set>
#include <vector>

namespace zor::rpc {
namespace client_call_support_test {

using namespace std::chrono_literals;  // NOLINT
using Clock = std::chrono::steady_clock;

Bytes bytes_of(std::string_view s) { return Bytes::copy_from(s); }
std::string text_of(const Bytes& b) { return std::string(reinterpret_cast<const char*>(b.data()), b.size()); }

TEST(CallError, PrintsEachVariantWithItsTemplate) {
    struct Case {
        RpcCallError err;
        const char* text;
    };
    const Case cases[] = {
        {RpcCallError::no_route(42, "gone"), "no route to target 0x2a: gone"},
        {RpcCallError::no_route(1, ""), "no route to target 0x1: "},
        {RpcCallError::timeout(50), "timeout after 50ms"},
        {RpcCallError::server_error(3, "late", {}), "server returned status 0x0003: late"},
        {RpcCallError::server_error(0x8000, "x", {}), "server returned status 0x8000: x"},
        {RpcCallError::server_error(65535, "", {}), "server returned status 0xffff: "},
        {RpcCallError::transport_error(bus::AdapterError::connection("reset")), "transport: connection error: reset"},
        {RpcCallError::codec(CodecDirection::Encode, "org admission: bad"), "codec (Encode): org admission: bad"},
        {RpcCallError::codec(CodecDirection::Decode, "m"), "codec (Decode): m"},
        {RpcCallError::capability_denied(0xabc, "echo"), "capability denied: target 0xabc does not authorize zrpc:echo"},
        {RpcCallError::cancelled(), "call cancelled by caller"},
        {RpcCallError::server_shut_down(), "call ended: the server shut down"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.err.display(), c.text);
}

TEST(CallError, AStreamsCancelledTerminalSaysWhoEndedIt) {
    // Status 5 on the wire either way: the local-cancel reply is this
    // caller's own cancel; the server's cancel texts reaching the reader
    // mean the server ended the call (it shut down or stopped serving).
    struct Case {
        RpcResponse response;
        const char* text;
    };
    auto cancelled_with = [](std::string_view body) {
        RpcResponse r;
        r.status = RpcStatus::Kind::Cancelled;
        r.body = Bytes::copy_from(body);
        return r;
    };
    RpcResponse local = local_cancel_reply();
    RpcResponse local_with_server_text = cancelled_with("server observed CANCEL during streaming handler execution");
    local_with_server_text.headers.push_back({"zrpc-local-cancel", "1"});
    const Case cases[] = {
        {local, "call cancelled by caller"},
        {local_with_server_text, "call cancelled by caller"},
        {cancelled_with("server observed CANCEL during streaming handler execution"), "call ended: the server shut down"},
        {cancelled_with("server observed CANCEL during client-streaming handler execution"),
         "call ended: the server shut down"},
        {cancelled_with("server observed CANCEL during duplex handler execution"), "call ended: the server shut down"},
        {cancelled_with("peer session replaced"), "call cancelled by caller"},
    };
    for (const auto& c : cases) {
        RpcResponse r = c.response;
        const RpcCallError e = rpc_error_from_terminal(std::move(r), 0);
        EXPECT_EQ(e.kind, RpcCallError::Kind::Cancelled);
        EXPECT_EQ(e.display(), c.text) << text_of(c.response.body);
    }
}

TEST(CallError, ServerErrorTakesWireCodeRenderedBodyAndHeadersInOrder) {
    RpcResponse r;
    r.status = RpcStatus::application(0x1234);
    r.headers = {{"b", "2"}, {"a", "1"}};
    const std::uint8_t bad[] = {0xFF, 0xFE, 0xFD};
    r.body = Bytes::copy_from(std::span<const std::uint8_t>(bad));
    const RpcCallError e = server_error_from(std::move(r));
    EXPECT_EQ(e.kind, RpcCallError::Kind::ServerError);
    EXPECT_EQ(e.status, 0x1234);
    EXPECT_EQ(e.text, "<3 bytes of non-utf8 body>");
    ASSERT_EQ(e.headers.size(), 2u);
    EXPECT_EQ(e.headers[0].name, "b");
    EXPECT_EQ(e.headers[1].name, "a");

    RpcResponse empty;
    empty.status = RpcStatus::Kind::DeadlineExceeded;
    const RpcCallError e2 = server_error_from(std::move(empty));
    EXPECT_EQ(e2.status, 3);
    EXPECT_EQ(e2.text, "");
    EXPECT_EQ(render_rpc_body(bytes_of("h\xC3\xA9llo")), "h\xC3\xA9llo");
}

TEST(ServiceChannels, NamesBothChannelsFromServiceAndOrigin) {
    ServiceChannelCache cache(0x2a);
    auto ch = cache.resolve(7, "echo");
    ASSERT_TRUE(ch.has_value());
    EXPECT_EQ((*ch)->request.name(), "echo.requests");
    EXPECT_EQ((*ch)->reply.name(), "echo.replies.000000000000002a");
    EXPECT_EQ((*ch)->request.channel_hash(), wire::channel_hash("echo.requests"));
    EXPECT_EQ((*ch)->reply.channel_hash(), wire::channel_hash("echo.replies.000000000000002a"));
    EXPECT_EQ((*ch)->request_stream_id(), wire::channel_hash("echo.requests") | (1ull << 48));
    auto again = cache.resolve(9, "echo");
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(ch->get(), again->get());  // one shared value
}

TEST(ServiceChannels, RefusesNamesThatAreNoChannelNames) {
    ServiceChannelCache cache(0x2a);
    struct Case {
        std::size_t len;
        const char* prefix;  // nullptr: resolves
    };
    // "S.requests" adds 9 bytes, "S.replies.<16 hex>" adds 25: the 255-byte
    // name limit cuts the reply channel first.
    const Case cases[] = {{230, nullptr},
                          {231, "no route to target 0x7: invalid reply channel name: channel name too long"},
                          {246, "no route to target 0x7: invalid reply channel name: channel name too long"},
                          {247, "no route to target 0x7: invalid service name: channel name too long"}};
    for (const auto& c : cases) {
        auto r = cache.resolve(7, std::string(c.len, 'a'));
        if (!c.prefix) {
            EXPECT_TRUE(r.has_value()) << c.len;
            continue;
        }
        ASSERT_FALSE(r.has_value()) << c.len;
        EXPECT_EQ(r.error().kind, RpcCallError::Kind::NoRoute);
        EXPECT_EQ(r.error().display().rfind(c.prefix, 0), 0u) << r.error().display();
    }
    auto upper = cache.resolve(7, "Echo");
    ASSERT_FALSE(upper.has_value());
    EXPECT_EQ(upper.error().display(),
              "no route to target 0x7: invalid service name: invalid channel name format: uppercase character 'E' not "
              "allowed \u2014 channel names are lowercase only");
    EXPECT_EQ(cache.size(), 1u);  // only the 230-byte name was cached
}

TEST(ServiceChannels, CacheStopsGrowingAt256ButStillResolves) {
    ServiceChannelCache cache(1);
    for (int i = 0; i < 256; ++i) ASSERT_TRUE(cache.resolve(1, "svc" + std::to_string(i)).has_value());
    EXPECT_EQ(cache.size(), 256u);
    auto a = cache.resolve(1, "late");
    auto b = cache.resolve(1, "late");
    ASSERT_TRUE(a.has_value() && b.has_value());
    EXPECT_EQ((*a)->reply.name(), "late.replies.0000000000000001");
    EXPECT_NE(a->get(), b->get());  // built per call, never cached
    EXPECT_EQ(cache.size(), 256u);
}

TEST(Framing, DeadlineBecomesUnixNanosWithSaturation) {
    const auto now = Clock::time_point(1000s);
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    struct Case {
        Clock::time_point deadline;
        std::uint64_t wall;
        std::uint64_t want;
    };
    const Case cases[] = {
        {now + 5s, 1'700'000'000'000'000'000ull, 1'700'000'005'000'000'000ull},
        {now - 2s, 1'700'000'000'000'000'000ull, 1'699'999'998'000'000'000ull},
        {now, 42, 42},
        {now + 3s, kMax - 1'000'000'000ull, kMax},  // the sum overflows
        {now - 1s, 0, 0},                           // clock before 1970
        {now - 1s, 500, 0},                         // would go below 0
    };
    for (const auto& c : cases) EXPECT_EQ(deadline_to_unix_ns(c.deadline, now, c.wall), c.want);
}

TEST(Framing, TraceHeadersAndCancelFrame) {
    auto only = trace_context_headers({"00-abc-def-01", ""});
    ASSERT_EQ(only.size(), 1u);
    EXPECT_EQ(only[0].name, "traceparent");
    EXPECT_EQ(only[0].value, "00-abc-def-01");
    auto both = trace_context_headers({"", "k=v"});
    ASSERT_EQ(both.size(), 2u);
    EXPECT_EQ(both[0].value, "");  // an empty traceparent is still sent
    EXPECT_EQ(both[1].name, "tracestate");
    EXPECT_EQ(both[1].value, "k=v");

    const Bytes f = build_cancel_frame(0x1122334455667788ull, 0x0102030405060708ull, 0xA1A2A3A4A5A6A7A8ull);
    const std::uint8_t want[32] = {0x12, 0, 0, 0, 0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11, 0x08, 0x07, 0x06, 0x05,
                                   0x04, 0x03, 0x02, 0x01, 0,    0,    0,    0,    0xA8, 0xA7, 0xA6, 0xA5, 0xA4, 0xA3, 0xA2, 0xA1};
    ASSERT_EQ(f.size(), 32u);
    EXPECT_EQ(std::vector<std::uint8_t>(f.data(), f.data() + 32), std::vector<std::uint8_t>(want, want + 32));
}

TEST(ReannounceClaims, EightPerWindowOncePerTarget) {
    ReannounceClaims claims;
    const auto t0 = Clock::time_point(100s);
    for (std::uint64_t t = 1; t <= 8; ++t) EXPECT_TRUE(claims.claim(t, t0 + std::chrono::milliseconds(t)));
    EXPECT_FALSE(claims.claim(9, t0 + 900ms));  // ninth within the window
    EXPECT_FALSE(claims.claim(3, t0 + 20s));    // already claimed: refused without charging
    EXPECT_EQ(claims.window_count(), 8u);
    EXPECT_TRUE(claims.claim(9, t0 + 10s + 1ms));  // the window began with the first claim, 10 s ago
    EXPECT_EQ(claims.window_count(), 1u);

    claims.release(9);  // the re-announcement failed
    EXPECT_EQ(claims.window_count(), 0u);
    claims.release(9);  // not claimed any more: nothing to give back
    claims.release(2);  // claimed in the old window: the count stays at 0
    EXPECT_EQ(claims.window_count(), 0u);
    EXPECT_TRUE(claims.claim(9, t0 + 11s));
    EXPECT_TRUE(claims.claim(2, t0 + 11s));
}

TEST(CallIds, NeverZeroAndSpread) {
    std::set<std::uint64_t> seen;
    for (int i = 0; i < 2000; ++i) {
        const std::uint64_t id = next_call_id();
        EXPECT_NE(id, 0u);
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 2000u);  // 64 random bits: a repeat means a broken pool
}

struct Recorder {
    std::mutex mu;
    std::vector<RpcCallEvent> events;
    CallObserver observer() {
        return [this](const RpcCallEvent& e) {
            std::lock_guard lock(mu);
            events.push_back(e);
        };
    }
};

TEST(CallEvents, ObserverGetsTheEventOnlyWhileInstalled) {
    auto events = std::make_shared<CallEvents>(0x11);
    events->record(2, "echo", 1, CallEventStatus::ok(), 1, 1);  // no observer: dropped
    Recorder rec;
    events->set_observer(rec.observer());
    const std::uint64_t before = wall_nanos() / 1'000'000;
    events->record(0x22, "echo", 7, CallEventStatus::error("boom"), 10, 20);
    const std::uint64_t after = wall_nanos() / 1'000'000;
    events->set_observer(std::nullopt);
    events->record(2, "echo", 1, CallEventStatus::ok(), 1, 1);
    ASSERT_EQ(rec.events.size(), 1u);
    const auto& e = rec.events[0];
    EXPECT_EQ(e.method, "echo");
    EXPECT_EQ(e.status, CallEventStatus::error("boom"));
    EXPECT_EQ(e.caller, 0x11u);
    EXPECT_EQ(e.callee, 0x22u);
    EXPECT_GE(e.ts_unix_ms, before);
    EXPECT_LE(e.ts_unix_ms, after);
    EXPECT_EQ(e.latency_ms, 7u);
    EXPECT_EQ(e.request_bytes, 10u);
    EXPECT_EQ(e.response_bytes, 20u);
    EXPECT_EQ(e.direction, 0);
}

TEST(CallSpan, ReportsOnceWithOutcomeLatencyAndBytes) {
    auto events = std::make_shared<CallEvents>(1);
    Recorder rec;
    events->set_observer(rec.observer());
    const auto opened = Clock::time_point(50s);
    struct Case {
        int outcome;  // 0 none, 1 ok, 2 error, 3 timeout
        CallEventStatus want;
    };
    const Case cases[] = {{0, CallEventStatus::canceled()},
                          {1, CallEventStatus::ok()},
                          {2, CallEventStatus::error("server returned status 0x0006: no")},
                          {3, CallEventStatus::timeout()}};
    for (const auto& c : cases) {
        CallSpan span(events, "feed", 9, opened);
        if (c.outcome == 1) span.set_ok();
        if (c.outcome == 2) {
            span.record_error("first");
            span.record_error("server returned status 0x0006: no");
        }
        if (c.outcome == 3) span.set_timeout();
        span.set_request_bytes(100);
        span.add_request_bytes(5);
        span.add_response_bytes(7);
        span.add_response_bytes(8);
        span.report(opened + 1234567us);
        span.report(opened + 9s);  // a second release: nothing more
    }
    ASSERT_EQ(rec.events.size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(rec.events[i].status, cases[i].want);
        EXPECT_EQ(rec.events[i].latency_ms, 1234u);
        EXPECT_EQ(rec.events[i].request_bytes, 105u);
        EXPECT_EQ(rec.events[i].response_bytes, 15u);
        EXPECT_EQ(rec.events[i].callee, 9u);
    }
    CallSpan early(events, "feed", 9, opened);
    early.report(opened - 1s);  // a clock before the opening
    EXPECT_EQ(rec.events.back().latency_ms, 0u);
}

TEST(PendingCalls, LocalCancelEndsEachKindOnce) {
    PendingCallTable table;
    // Unary: the waiter sees its slot closed.
    auto unary = table.register_unary(1, 77, 3);
    EXPECT_TRUE(table.cancel_locally(1));
    EXPECT_FALSE(table.cancel_locally(1));
    auto u = unary.try_recv();
    ASSERT_FALSE(u.has_value());
    EXPECT_FALSE(u.error().is_empty());

    // Server stream: the local-cancel reply, then the end.
    auto [stx, srx] = call_channel<RpcStreamItem>();
    table.insert(2, PendingCall{77, ServerStreamPending{std::move(stx)}});
    EXPECT_TRUE(table.cancel_locally(2));
    auto item = srx.try_recv();
    ASSERT_TRUE(item.has_value() && item->has_value());
    ASSERT_EQ((*item)->kind, RpcStreamItem::Kind::Response);
    const RpcResponse& r = *(*item)->response;
    EXPECT_EQ(r.status.wire(), 5);
    ASSERT_EQ(r.headers.size(), 1u);
    EXPECT_EQ(r.headers[0].name, "zrpc-local-cancel");
    EXPECT_EQ(r.headers[0].value, "1");
    EXPECT_EQ(text_of(r.body), "call cancelled by caller");
    EXPECT_TRUE(is_local_cancel_reply(r));
    EXPECT_TRUE(srx.closed());

    // Client stream: the terminal one-shot gets the reply; grants end.
    auto [gtx, grx] = call_channel<std::uint32_t>();
    auto [ttx, trx] = rt::mpsc::unbounded<RpcResponse>();
    table.insert(3, PendingCall{77, ClientStreamPending{std::move(gtx), std::move(ttx)}});
    EXPECT_TRUE(table.cancel_locally(3));
    auto term = trx.try_recv();
    ASSERT_TRUE(term.has_value());
    EXPECT_TRUE(is_local_cancel_reply(*term));
    EXPECT_TRUE(grx.closed());

    // Duplex: the reply on the response channel; both channels end.
    auto [dtx, drx] = call_channel<RpcStreamItem>();
    auto [dgtx, dgrx] = call_channel<std::uint32_t>();
    table.insert(4, PendingCall{77, DuplexPending{std::move(dtx), std::move(dgtx)}});
    EXPECT_TRUE(table.cancel_locally(4));
    auto d = drx.try_recv();
    ASSERT_TRUE(d.has_value() && d->has_value());
    EXPECT_TRUE(is_local_cancel_reply(*(*d)->response));
    EXPECT_TRUE(drx.closed());
    EXPECT_TRUE(dgrx.closed());
    EXPECT_EQ(table.size(), 0u);
}

TEST(PendingCalls, AFailedTargetFailsItsCallsOfEveryKindAndNoOthers) {
    PendingCallTable table;
    constexpr std::uint64_t kGone = 77, kAlive = 78;
    auto unary = table.register_unary(1, kGone, 3);
    auto [stx, srx] = call_channel<RpcStreamItem>();
    table.insert(2, PendingCall{kGone, ServerStreamPending{std::move(stx)}});
    auto [gtx, grx] = call_channel<std::uint32_t>();
    auto [ttx, trx] = rt::mpsc::unbounded<RpcResponse>();
    table.insert(3, PendingCall{kGone, ClientStreamPending{std::move(gtx), std::move(ttx)}});
    auto [dtx, drx] = call_channel<RpcStreamItem>();
    auto [dgtx, dgrx] = call_channel<std::uint32_t>();
    table.insert(4, PendingCall{kGone, DuplexPending{std::move(dtx), std::move(dgtx)}});
    auto other = table.register_unary(5, kAlive, 3);
    auto [otx, orx] = call_channel<RpcStreamItem>();
    table.insert(6, PendingCall{kAlive, ServerStreamPending{std::move(otx)}});

    EXPECT_EQ(table.fail_target(kGone), 4u);
    EXPECT_EQ(table.fail_target(kGone), 0u);

    // Unary and client stream: their slots close without a response.
    auto u = unary.try_recv();
    ASSERT_FALSE(u.has_value());
    EXPECT_FALSE(u.error().is_empty());
    auto t = trx.try_recv();
    ASSERT_FALSE(t.has_value());
    EXPECT_FALSE(t.error().is_empty());
    EXPECT_TRUE(grx.closed());
    // Streams: Lost, so the reader fails rather than seeing a clean end.
    for (auto* rx : {&srx, &drx}) {
        auto item = rx->try_recv();
        ASSERT_TRUE(item.has_value() && item->has_value());
        EXPECT_EQ((*item)->kind, RpcStreamItem::Kind::Lost);
        EXPECT_TRUE(rx->closed());
    }
    EXPECT_TRUE(dgrx.closed());

    // The other target's calls wait on.
    EXPECT_EQ(table.size(), 2u);
    EXPECT_TRUE(other.try_recv().error().is_empty());
    auto o = orx.try_recv();
    ASSERT_TRUE(o.has_value());
    EXPECT_FALSE(o->has_value());
    EXPECT_FALSE(orx.closed());
}

TEST(PendingCalls, ReRegistrationReplacesAndOldWaiterSeesClosed) {
    PendingCallTable table;
    auto first = table.register_unary(5, 1, 1);
    auto second = table.register_unary(5, 2, 1);
    auto r = first.try_recv();
    ASSERT_FALSE(r.has_value());
    EXPECT_FALSE(r.error().is_empty());
    EXPECT_EQ(table.size(), 1u);
    EXPECT_EQ(table.with(5, [](PendingCall& e) { return e.target; }), std::optional<std::uint64_t>(2));
    EXPECT_TRUE(second.try_recv().error().is_empty());  // still waiting
}

TEST(PendingCalls, RegistrationSweepsAtMost64AbandonedEntries) {
    // A fresh table holding exactly 100 abandoned entries.
    PendingCallTable big;
    for (std::uint64_t id = 1; id <= 100; ++id) {
        auto [tx, rx] = rt::mpsc::unbounded<RpcResponse>();
        big.insert(id, PendingCall{1, UnaryPending{1, std::move(tx)}});
    }
    auto keep = big.register_unary(500, 1, 1);
    EXPECT_EQ(big.size(), 100u - 64u + 1u);
    EXPECT_TRUE(big.contains(500));
}

TEST(CallChannel, ItemBoundOverrunsTheCall) {
    auto [tx, rx] = call_channel<std::uint32_t>();
    for (std::uint64_t i = 0; i < kCallChannelMaxItems; ++i) ASSERT_EQ(tx.push(1, 0), CallPush::Delivered);
    auto one = rx.try_recv();  // the reader takes one: room for exactly one more
    ASSERT_TRUE(one.has_value() && one->has_value());
    EXPECT_EQ(tx.push(1, 0), CallPush::Delivered);
    EXPECT_EQ(tx.push(1, 0), CallPush::Overrun);
    EXPECT_EQ(tx.push(1, 0), CallPush::Overrun);  // for good
    EXPECT_FALSE(rx.try_recv().has_value());      // fails although items wait
}

TEST(CallChannel, ByteBoundOverrunsTheCall) {
    // 1 MiB slices of one shared buffer: 64 fit, the 65th overruns.
    auto block = std::make_shared<std::vector<std::uint8_t>>(1 << 20, 0x5a);
    const Bytes mib = Bytes::from_owner(block, block->data(), block->size());
    auto [tx, rx] = call_channel<RpcStreamItem>();
    for (int i = 0; i < 64; ++i) {
        auto it = RpcStreamItem::of_chunk(mib);
        ASSERT_EQ(tx.push(it, it.cost()), CallPush::Delivered);
    }
    EXPECT_EQ(rx.buffered_bytes(), kCallChannelMaxBytes);
    auto it = RpcStreamItem::of_chunk(bytes_of("x"));
    EXPECT_EQ(tx.push(it, it.cost()), CallPush::Overrun);
    EXPECT_TRUE(rx.overrun());
}

TEST(CallChannel, ClosedReaderRefusesWithoutCharging) {
    auto [tx, rx] = call_channel<std::uint32_t>();
    { auto gone = std::move(rx); }
    EXPECT_EQ(tx.push(4, 0), CallPush::Closed);
}

struct SentFrame {
    std::uint64_t target, hash, stream;
    Bytes frame;
};

TEST(CallCancelGuard, SendsOneCancelUnlessCompleted) {
    auto state = std::make_shared<RpcClientState>(1, 0x2a, std::make_shared<mesh::CancelTable>());
    auto sent = std::make_shared<std::vector<SentFrame>>();
    state->set_frame_sender([sent](std::uint64_t t, std::uint64_t h, std::uint64_t s, Bytes f) {
        sent->push_back({t, h, s, std::move(f)});
    });
    auto ch = state->channels().resolve(9, "echo");
    ASSERT_TRUE(ch.has_value());
    {
        auto rx = state->pending().register_unary(11, 9, 1);
        CallCancelGuard guard(state, *ch, 9, 11);
        CallCancelGuard moved(std::move(guard));  // released once, by the survivor
        (void)moved;
    }
    EXPECT_FALSE(state->pending().contains(11));
    ASSERT_EQ(sent->size(), 1u);
    EXPECT_EQ((*sent)[0].target, 9u);
    EXPECT_EQ((*sent)[0].hash, wire::channel_hash("echo.requests"));
    EXPECT_EQ((*sent)[0].stream, (*ch)->request_stream_id());
    const Bytes want = build_cancel_frame(0x2a, 11, wire::channel_hash("echo.requests"));
    EXPECT_EQ(text_of((*sent)[0].frame), text_of(want));

    {
        auto rx = state->pending().register_unary(12, 9, 1);
        CallCancelGuard guard(state, *ch, 9, 12);
        guard.mark_completed();  // a reply arrived
    }
    EXPECT_FALSE(state->pending().contains(12));
    EXPECT_EQ(sent->size(), 1u);

    state->set_frame_sender(nullptr);
    { CallCancelGuard guard(state, *ch, 9, 13); }
    EXPECT_EQ(state->frames_unsent(), 1u);
}

}  // namespace client_call_support_test
}  // namespace zor::rpc
