// Unary and server-streaming calls through their whole life against a
// scripted node. For unary calls: the
// REQUEST frame on the wire, the reply routed back, and every way the call
// ends (deadline, cancel token, session gone, refused send, server status,
// subscription failure), with the CANCEL, the observer event and the
// service counters each leaves behind.
#include "rpc/client/client_stream.h"
#include "rpc/client/duplex.h"
#include "rpc/client/server_stream.h"
#include "rt/time.h"
#include "rpc/client/unary_call.h"
#include "rpc/client/aggregator_records.h"
#include "rpc/client/typed_call.h"

#include "base/duration.h"
#include "base/endian.h"
#include "mesh/cancel_table.h"
#include "mesh/config.h"
#include "mesh/node.h"
#include "rpc/client/client_state.h"
#include "rpc/wire/frame.h"
#include "rt/runtime.h"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <vector>

namespace zor::rpc {
namespace client_unary_call_test {

using namespace std::chrono_literals;
constexpr std::uint64_t kTarget = 0xB0B;
constexpr std::uint64_t kSession = 77;

struct Published {
    std::uint64_t target, channel_hash, stream;
    Bytes frame;
};

struct FakeNode : CallNodeOps {
    std::mutex mu;
    std::vector<Published> published;
    std::optional<std::uint64_t> session = kSession;
    // Runs on each publish: answers, fails, or changes the session.
    std::function<Result<void, bus::AdapterError>(const Bytes&)> on_publish = [](const Bytes&) {
        return Result<void, bus::AdapterError>{};
    };
    std::optional<mesh::MembershipOutcome> subscribe_outcome = mesh::MembershipOutcome{true, std::nullopt};

    std::uint64_t session_generation(std::uint64_t) override { return 1; }
    rt::Task<Result<mesh::MembershipOutcome, bus::AdapterError>> subscribe(std::uint64_t, wire::ChannelKey) override {
        if (!subscribe_outcome) co_return Err(bus::AdapterError::connection("membership ack timeout"));
        co_return *subscribe_outcome;
    }
    rt::Task<bool> reannounce() override { co_return true; }
    void index_reply_channel(const wire::ChannelKey&) override {}
    std::optional<std::uint64_t> current_session(std::uint64_t) override {
        std::lock_guard l(mu);
        return session;
    }
    bool is_shut_down() override { return false; }
    std::optional<identity::EntityId> pinned;
    std::optional<identity::EntityId> pinned_entity(std::uint64_t) override { return pinned; }
    std::optional<std::array<std::uint8_t, 32>> handshake_hash(std::uint64_t) override { return std::nullopt; }
    rt::Task<Result<void, bus::AdapterError>> publish_to_subscriber(std::uint64_t target, std::uint64_t hash,
                                                                   std::uint64_t stream, Bytes frame) override {
        {
            std::lock_guard l(mu);
            published.push_back({target, hash, stream, frame});
        }
        co_return on_publish(frame);
    }
};

struct Fixture {
    std::shared_ptr<rt::Runtime> runtime = rt::Runtime::create({.worker_threads = 1});
    std::shared_ptr<RpcClientState> state =
        std::make_shared<RpcClientState>(0x11, 0x2a, std::make_shared<mesh::CancelTable>());
    std::shared_ptr<FakeNode> node = std::make_shared<FakeNode>();
    std::vector<Bytes> cancels;
    std::vector<RpcCallEvent> events;

    Fixture() {
        state->set_frame_sender([this](std::uint64_t, std::uint64_t, std::uint64_t, Bytes f) { cancels.push_back(f); });
        state->events()->set_observer([this](const RpcCallEvent& e) { events.push_back(e); });
    }
    Result<RpcResponse, RpcCallError> call(std::string_view body, RpcCallOptions opts = {},
                                           std::string service = "echo") {
        return runtime->block_on(
            dispatch_call(state, node, kTarget, std::move(service), Bytes::copy_from(body), std::move(opts)));
    }
    // Makes the node answer every REQUEST with `replies`, as the target would.
    void answer_with(RpcResponse r, std::uint64_t from = kTarget) { answer_with_all({std::move(r)}, from); }
    void answer_with_all(std::vector<RpcResponse> replies, std::uint64_t from = kTarget) {
        node->on_publish = [this, replies, from](const Bytes& frame) {
            for (const auto& r : replies) {
                RpcFrameHeader h;
                h.kind = static_cast<std::uint8_t>(RpcFrameKind::Response);
                h.origin = 0x99;
                h.call_id = load_le<std::uint64_t>(frame.data() + 12);
                BytesMut out;
                out.resize(kRpcMetaLen);
                write_rpc_meta(out.data(), h);
                EXPECT_TRUE(RpcResponse::encode(r, out));
                state->router().route(InboundRpcFrame{out.freeze(), kSession, 0x99, from});
            }
            return Result<void, bus::AdapterError>{};
        };
    }
    Result<RpcResponseStream, RpcCallError> open(RpcCallOptions opts, std::string service = "feed") {
        return runtime->block_on(
            call_server_stream(state, node, kTarget, std::move(service), Bytes::copy_from(std::string_view("q")), opts));
    }
    Result<std::optional<Bytes>, RpcCallError> next(RpcResponseStream& s) { return runtime->block_on(s.next()); }
    // Control frames sent, by kind.
    std::vector<Bytes> frames_of(std::uint8_t kind) const {
        std::vector<Bytes> out;
        for (const auto& f : cancels)
            if (f.data()[0] == kind) out.push_back(f);
        return out;
    }
    const RpcServiceCounters& counters(std::string_view service = "echo") {
        return *state->metrics()->service(service);
    }
};

std::string text_of(const Bytes& b) { return std::string(reinterpret_cast<const char*>(b.data()), b.size()); }

RpcResponse reply(RpcStatus status, Bytes body) {
    RpcResponse r;
    r.status = status;
    r.body = std::move(body);
    return r;
}

TEST(UnaryDispatch, RequestGoesOutFramedAndReplyComesBack) {
    Fixture f;
    f.answer_with(reply(RpcStatus::Kind::Ok, Bytes::copy_from(std::string_view("pong!"))));
    RpcCallOptions opts;
    opts.trace = TraceContext{"00-aa-bb-01", ""};
    opts.request_headers = {{"x-a", "1"}};
    auto r = f.call("ping", opts);
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_EQ(text_of(r->body), "pong!");

    ASSERT_EQ(f.node->published.size(), 1u);
    const auto& p = f.node->published[0];
    EXPECT_EQ(p.target, kTarget);
    EXPECT_EQ(p.channel_hash, wire::channel_hash("echo.requests"));
    EXPECT_EQ(p.stream, wire::channel_hash("echo.requests") | (1ull << 48));
    auto h = parse_rpc_frame_header(std::span<const std::uint8_t>(p.frame.data(), p.frame.size()));
    ASSERT_TRUE(h.has_value());
    EXPECT_EQ(h->kind, 0x10);
    EXPECT_EQ(h->origin, 0x2au);
    EXPECT_NE(h->call_id, 0u);
    EXPECT_EQ(h->channel_hash, wire::channel_hash("echo.requests"));
    auto req = RpcRequest::decode(p.frame.slice(kRpcFrameHeaderLen));
    ASSERT_TRUE(req.has_value());
    EXPECT_EQ(req->service, "echo");
    EXPECT_EQ(req->flags, 0x0044);  // an empty tracestate still sets the trace flag
    ASSERT_EQ(req->headers.size(), 2u);
    EXPECT_EQ(req->headers[0].name, "traceparent");
    EXPECT_EQ(req->headers[1].name, "x-a");
    EXPECT_EQ(req->deadline_ns, 0u);
    EXPECT_EQ(text_of(req->body), "ping");

    EXPECT_TRUE(f.cancels.empty());
    EXPECT_EQ(f.state->pending().size(), 0u);
    ASSERT_EQ(f.events.size(), 1u);
    EXPECT_EQ(f.events[0].status, CallEventStatus::ok());
    EXPECT_EQ(f.events[0].request_bytes, 4u);
    EXPECT_EQ(f.events[0].response_bytes, 5u);
    EXPECT_EQ(f.counters().calls_total.load(), 1u);
    EXPECT_EQ(f.counters().in_flight.load(), 0u);

    // A second call to the same pair subscribes no more; flags without trace.
    f.call("again");
    auto req2 = RpcRequest::decode(f.node->published[1].frame.slice(kRpcFrameHeaderLen));
    ASSERT_TRUE(req2.has_value());
    EXPECT_EQ(req2->flags, 0x0040);
}

TEST(UnaryDispatch, DeadlinePassingTimesOutAndSendsOneCancel) {
    Fixture f;
    RpcCallOptions opts;
    // The instants around the call bound what it may report, however late a
    // loaded machine starts it.
    const std::uint64_t wall_before = wall_nanos();
    const auto before = std::chrono::steady_clock::now();
    opts.deadline = before + 50ms;
    auto r = f.call("slow", opts);
    const auto after = std::chrono::steady_clock::now();
    const std::uint64_t wall_after = wall_nanos();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, RpcCallError::Kind::Timeout);
    EXPECT_GE(after, opts.deadline);  // not ended before its deadline
    EXPECT_LE(r.error().elapsed_ms,
              static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(after - before).count()) + 1);
    auto req = RpcRequest::decode(f.node->published[0].frame.slice(kRpcFrameHeaderLen));
    ASSERT_TRUE(req.has_value());
    // The steady deadline carried as absolute Unix ns: 50 ms past the wall
    // clock read beside `before` (1 ms for the two clocks' reads).
    EXPECT_GE(req->deadline_ns, wall_before + 49'000'000);
    EXPECT_LE(req->deadline_ns, wall_after + 51'000'000);
    ASSERT_EQ(f.cancels.size(), 1u);
    EXPECT_EQ(f.cancels[0].size(), 32u);
    EXPECT_EQ(f.cancels[0].data()[0], 0x12);
    EXPECT_EQ(load_le<std::uint64_t>(f.cancels[0].data() + 12), load_le<std::uint64_t>(f.node->published[0].frame.data() + 12));
    EXPECT_EQ(f.events.back().status, CallEventStatus::timeout());
    EXPECT_EQ(f.counters().errors_timeout.load(), 1u);
    EXPECT_EQ(f.state->pending().size(), 0u);
}

TEST(UnaryDispatch, CancelTokenEndsCallsThatHoldItEvenAfterTheFact) {
    Fixture f;
    RpcCallOptions opts;
    opts.cancel_token = 5;
    f.state->cancels().cancel(5);  // before either call
    for (int i = 0; i < 2; ++i) {
        auto r = f.call("x", opts);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().display(), "call cancelled by caller");
    }
    EXPECT_EQ(f.cancels.size(), 2u);  // each sent its REQUEST, so each sends CANCEL
    EXPECT_EQ(f.events.back().status, CallEventStatus::canceled());

    // A reply and a cancel ready together: the cancel wins.
    opts.cancel_token = 6;
    f.answer_with(reply(RpcStatus::Kind::Ok, {}));
    auto inner = f.node->on_publish;
    f.node->on_publish = [&, inner](const Bytes& b) {
        f.state->cancels().cancel(6);
        return inner(b);
    };
    auto r = f.call("x", opts);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, RpcCallError::Kind::Cancelled);
}

TEST(UnaryDispatch, TargetSessionGoneFailsWithoutWaitingForDeadline) {
    Fixture f;
    f.node->on_publish = [&](const Bytes&) {
        std::lock_guard l(f.node->mu);
        f.node->session = kSession + 1;  // replaced while the call waits
        return Result<void, bus::AdapterError>{};
    };
    auto r = f.call("x");  // no deadline
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), "transport: connection error: rpc client pending sender dropped (no response will arrive)");
    EXPECT_TRUE(f.cancels.empty());
    EXPECT_EQ(f.counters().errors_transport.load(), 1u);
}

TEST(UnaryDispatch, ReplyFromAnotherNodeIsIgnored) {
    Fixture f;
    f.answer_with(reply(RpcStatus::Kind::Ok, {}), 0xEEE);
    RpcCallOptions opts;
    opts.deadline = std::chrono::steady_clock::now() + 30ms;
    auto r = f.call("x", opts);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, RpcCallError::Kind::Timeout);
}

TEST(UnaryDispatch, ServerStatusesMapToTheirErrors) {
    const std::uint8_t bad[] = {0xC3, 0x28, 0xA0, 0xA1, 0xFF};
    struct Case {
        RpcResponse response;
        const char* display;
        const char* event;
    };
    const Case cases[] = {
        {reply(RpcStatus::Kind::CapabilityDenied, Bytes::copy_from(std::string_view("no"))),
         "capability denied: target 0xb0b does not authorize zrpc:echo", "no"},
        {reply(RpcStatus::application(0x1234), Bytes::copy_from(std::span<const std::uint8_t>(bad))),
         "server returned status 0x1234: <5 bytes of non-utf8 body>", "<5 bytes of non-utf8 body>"},
        {reply(RpcStatus::Kind::DeadlineExceeded, Bytes::copy_from(std::string_view("late"))),
         "server returned status 0x0003: late", "late"},
    };
    for (const auto& c : cases) {
        Fixture f;
        f.answer_with(c.response);
        auto r = f.call("x");
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().display(), c.display);
        EXPECT_EQ(f.events.back().status, CallEventStatus::error(c.event));
        EXPECT_EQ(f.counters().errors_server.load(), 1u);
        EXPECT_TRUE(f.cancels.empty());
    }
}

TEST(UnaryDispatch, FailuresBeforeTheWait) {
    {  // the send finds no session
        Fixture f;
        f.node->on_publish = [](const Bytes&) -> Result<void, bus::AdapterError> {
            return Err(bus::AdapterError::connection("no session for subscriber 0xb0b"));
        };
        auto r = f.call("x");
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().display(),
                  "no route to target 0xb0b: connection error: no session for subscriber 0xb0b");
        EXPECT_EQ(f.counters().errors_no_route.load(), 1u);
        EXPECT_TRUE(f.cancels.empty());
    }
    {  // another send failure
        Fixture f;
        f.node->on_publish = [](const Bytes&) -> Result<void, bus::AdapterError> {
            return Err(bus::AdapterError::backpressure());
        };
        auto r = f.call("x");
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().display(), "transport: backend backpressure");
        EXPECT_EQ(f.counters().errors_transport.load(), 1u);
    }
    {  // the reply subscription fails
        Fixture f;
        f.node->subscribe_outcome.reset();
        auto r = f.call("x");
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind, RpcCallError::Kind::NoRoute);
        EXPECT_EQ(f.counters().errors_no_route.load(), 1u);
        EXPECT_EQ(f.events.size(), 1u);
        EXPECT_TRUE(f.node->published.empty());
    }
    {  // no session after subscribing: not counted, no event
        Fixture f;
        f.node->session.reset();
        auto r = f.call("x");
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().display(), "no route to target 0xb0b: RPC target session retired before dispatch");
        EXPECT_EQ(f.counters().calls_total.load(), 0u);
        EXPECT_EQ(f.counters().in_flight.load(), 0u);
        EXPECT_TRUE(f.events.empty());
    }
    {  // a request beyond the wire bounds is refused, nothing sent
        Fixture f;
        RpcCallOptions opts;
        for (int i = 0; i < 33; ++i) opts.request_headers.push_back({"h", "v"});
        auto r = f.call("x", opts);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind, RpcCallError::Kind::Codec);
        EXPECT_TRUE(f.node->published.empty());
        EXPECT_TRUE(f.cancels.empty());
    }
    {  // an invalid service name: NoRoute, nothing counted
        Fixture f;
        auto r = f.call("x", {}, "Echo");
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind, RpcCallError::Kind::NoRoute);
        EXPECT_EQ(f.state->metrics()->size(), 0u);
    }
}

TEST(UnaryDispatch, OrganisationProofRidesTheRequestOrRefusesBeforeSending) {
    std::array<std::uint8_t, 32> seed{};
    seed[0] = 3;
    auto intent = std::make_shared<OrgProofIntent>(OrgProofIntent{.signer = identity::EntityKeypair::from_seed(seed)});
    intent->provider_entity.bytes.fill(0x44);
    intent->capability = identity::org_capability_digest("zrpc:secure");
    intent->membership.member = intent->signer.entity_id().bytes;

    Fixture f;
    f.node->pinned = intent->provider_entity;
    f.answer_with(reply(RpcStatus::Kind::Ok, {}));
    RpcCallOptions opts;
    opts.org_intent = intent;
    ASSERT_TRUE(f.call("x", opts, "secure").has_value());
    auto req = RpcRequest::decode(f.node->published[0].frame.slice(kRpcFrameHeaderLen));
    ASSERT_TRUE(req.has_value());
    ASSERT_FALSE(req->headers.empty());
    EXPECT_EQ(req->headers.back().name, "zor-org-admission");

    // A proof made for another service: refused, nothing sent or counted.
    auto r = f.call("x", opts, "echo");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(),
              "codec (Encode): org admission: intent capability does not match the invoked service `echo`");
    EXPECT_EQ(f.node->published.size(), 1u);
    EXPECT_EQ(f.counters("echo").calls_total.load(), 0u);

    // A target whose pinned entity is another provider.
    f.node->pinned->bytes.fill(0x45);
    auto p = f.call("x", opts, "secure");
    ASSERT_FALSE(p.has_value());
    EXPECT_EQ(p.error().text, "org admission: proof provider does not match the pinned entity of target 0xb0b");
}

RpcResponse chunk(std::string_view body, std::string_view mode = "continue") {
    RpcResponse r;
    r.headers.push_back({"zrpc-streaming", std::string(mode)});
    r.body = Bytes::copy_from(body);
    return r;
}

TEST(ServerStream, WindowOfFourGrantsTwoPerFourChunksAndReleaseCancelsOnce) {
    Fixture f;
    f.answer_with_all({chunk("a"), chunk("b"), chunk("c"), chunk("d"), chunk("", "end")});
    RpcCallOptions opts;
    opts.stream_window_initial = 4;
    {
        auto s = f.open(opts);
        ASSERT_TRUE(s.has_value()) << s.error().display();
        auto req = RpcRequest::decode(f.node->published[0].frame.slice(kRpcFrameHeaderLen));
        ASSERT_TRUE(req.has_value());
        EXPECT_EQ(req->flags, 0x0002);
        ASSERT_EQ(req->headers.size(), 1u);
        EXPECT_EQ(req->headers[0].name, "zrpc-stream-window-initial");
        EXPECT_EQ(req->headers[0].value, "4");
        std::string got;
        for (;;) {
            auto c = f.next(*s);
            ASSERT_TRUE(c.has_value()) << c.error().display();
            if (!*c) break;
            got += text_of(**c);
        }
        EXPECT_EQ(got, "abcd");
        EXPECT_FALSE(f.next(*s)->has_value());  // ended for good
        auto grants = f.frames_of(20);
        ASSERT_EQ(grants.size(), 2u);
        for (const auto& g : grants) {
            EXPECT_EQ(g.size(), 36u);
            EXPECT_EQ(load_be<std::uint32_t>(g.data() + 32), 2u);
        }
        s->grant(0);  // nothing
        EXPECT_EQ(f.frames_of(20).size(), 2u);
        EXPECT_TRUE(f.frames_of(18).empty());
    }
    EXPECT_EQ(f.frames_of(18).size(), 1u);  // the release, also after the end
    ASSERT_EQ(f.events.size(), 1u);
    EXPECT_EQ(f.events[0].status, CallEventStatus::ok());
    EXPECT_EQ(f.events[0].response_bytes, 4u);
}

TEST(ServerStream, WithoutWindowNoGrantsAndTerminalErrorsMap) {
    const std::uint8_t bad[] = {0xFF, 0xFE, 0xFD};
    RpcResponse late = reply(RpcStatus::Kind::DeadlineExceeded, {});
    RpcResponse broken = reply(RpcStatus::Kind::Internal, Bytes::copy_from(std::span<const std::uint8_t>(bad)));
    struct Case {
        RpcResponse terminal;
        RpcCallError::Kind kind;
        const char* text;
    };
    const Case cases[] = {{late, RpcCallError::Kind::Timeout, nullptr},
                          {broken, RpcCallError::Kind::ServerError, "server returned status 0x0006: <3 bytes of non-utf8 body>"}};
    for (const auto& c : cases) {
        Fixture f;
        f.answer_with_all({chunk("a"), c.terminal});
        auto s = f.open({});
        ASSERT_TRUE(s.has_value());
        EXPECT_EQ(text_of(**f.next(*s)), "a");
        s->grant(5);  // no window: nothing sent
        auto e = f.next(*s);
        ASSERT_FALSE(e.has_value());
        EXPECT_EQ(e.error().kind, c.kind);
        if (c.text) {
            EXPECT_EQ(e.error().display(), c.text);
        }
        EXPECT_FALSE(f.next(*s)->has_value());
        EXPECT_TRUE(f.frames_of(20).empty());
    }
}

TEST(ServerStream, CancelTokenEndsTheStreamAtOnce) {
    Fixture f;
    RpcCallOptions opts;
    opts.cancel_token = 77;
    auto s = f.open(opts);
    ASSERT_TRUE(s.has_value());
    f.state->cancels().cancel(77);
    auto e = f.next(*s);  // nothing arrives from the server
    ASSERT_FALSE(e.has_value());
    EXPECT_EQ(e.error().display(), "call cancelled by caller");
    EXPECT_TRUE(f.frames_of(18).empty());  // the wire CANCEL rides on the release
    s = Err(RpcCallError::cancelled());
    EXPECT_EQ(f.frames_of(18).size(), 1u);
    EXPECT_EQ(f.events.back().status, CallEventStatus::canceled());
}

TEST(ServerStream, ZeroWindowAndFailedPublishOpenNothing) {
    Fixture f;
    RpcCallOptions opts;
    opts.stream_window_initial = 0;
    auto z = f.open(opts);
    ASSERT_FALSE(z.has_value());
    EXPECT_EQ(z.error().display(),
              "codec (Encode): stream_window_initial must be None or >= 1; Some(0) deadlocks the response pump");
    EXPECT_TRUE(f.node->published.empty());

    f.node->on_publish = [](const Bytes&) -> Result<void, bus::AdapterError> {
        return Err(bus::AdapterError::connection("no session for subscriber 0xb0b"));
    };
    auto p = f.open({});
    ASSERT_FALSE(p.has_value());
    EXPECT_EQ(p.error().display(), "transport: connection error: no session for subscriber 0xb0b");
    EXPECT_EQ(f.state->pending().size(), 0u);
}

// A target that grants one upload credit per frame it receives and answers
// the REQUEST_END with the number of bodies it saw.
void serve_uploads(Fixture& f, std::shared_ptr<int> bodies) {
    f.node->on_publish = [&f, bodies](const Bytes& frame) {
        const std::uint64_t call_id = load_le<std::uint64_t>(frame.data() + 12);
        bool end = false;
        if (frame.data()[0] == 0x10) {
            auto req = RpcRequest::decode(frame.slice(kRpcFrameHeaderLen));
            end = (req->flags & 0x0020) != 0;
            if (!req->body.empty()) ++*bodies;
        } else if (frame.data()[0] == 0x15) {
            end = (load_le<std::uint16_t>(frame.data() + 40) & 0x0020) != 0;
            if (!end) ++*bodies;
        }
        RpcFrameHeader h;
        h.call_id = call_id;
        if (!end) {
            std::vector<std::uint8_t> g(44, 0);
            h.kind = 22;
            write_rpc_meta(g.data(), h);
            store_le(g.data() + 32, call_id);
            store_be(g.data() + 40, std::uint32_t{1});
            f.state->router().route(InboundRpcFrame{Bytes::from_vector(std::move(g)), kSession, 0x99, kTarget});
        } else {
            h.kind = 17;
            BytesMut out;
            out.resize(kRpcMetaLen);
            write_rpc_meta(out.data(), h);
            RpcResponse r;
            r.body = Bytes::copy_from(std::to_string(*bodies));
            EXPECT_TRUE(RpcResponse::encode(r, out));
            f.state->router().route(InboundRpcFrame{out.freeze(), kSession, 0x99, kTarget});
        }
        return Result<void, bus::AdapterError>{};
    };
}

TEST(ClientStream, WindowOfOneUploadsAHundredChunksThroughGrants) {
    Fixture f;
    auto bodies = std::make_shared<int>(0);
    serve_uploads(f, bodies);
    RpcCallOptions opts;
    opts.request_window_initial = 1;
    auto call = f.runtime->block_on(call_client_stream(f.state, f.node, kTarget, "upload", opts));
    ASSERT_TRUE(call.has_value()) << call.error().display();
    EXPECT_TRUE(f.node->published.empty());  // opening sends nothing
    for (int i = 0; i < 100; ++i) {
        auto s = f.runtime->block_on(rt::timeout(std::chrono::seconds(10), call->send(Bytes::copy_from(std::string_view("c")))));
        ASSERT_TRUE(s.has_value()) << "send " << i << " waited for a credit that never came";
        ASSERT_TRUE(s->has_value()) << s->error().display();
    }
    auto done = f.runtime->block_on(call->finish());
    ASSERT_TRUE(done.has_value()) << done.error().display();
    EXPECT_EQ(text_of(done->body), "100");
    ASSERT_EQ(f.node->published.size(), 101u);  // REQUEST, 99 chunks, REQUEST_END
    auto req = RpcRequest::decode(f.node->published[0].frame.slice(kRpcFrameHeaderLen));
    EXPECT_EQ(req->flags, 0x0010);
    EXPECT_EQ(req->headers[0].name, "zrpc-request-window-initial");
    EXPECT_EQ(req->headers[0].value, "1");
    const Bytes& c1 = f.node->published[1].frame;
    EXPECT_EQ(c1.size(), 48u);  // 47 + one body byte
    EXPECT_EQ(c1.data()[0], 0x15);
    EXPECT_TRUE(f.frames_of(18).empty());  // the terminal arrived: no CANCEL
    EXPECT_EQ(f.events.back().status, CallEventStatus::ok());
}

TEST(ClientStream, FinishWithoutSendIsOneRequestFrame) {
    Fixture f;
    auto bodies = std::make_shared<int>(0);
    serve_uploads(f, bodies);
    auto call = f.runtime->block_on(call_client_stream(f.state, f.node, kTarget, "upload", {}));
    ASSERT_TRUE(call.has_value());
    auto done = f.runtime->block_on(call->finish());
    ASSERT_TRUE(done.has_value());
    ASSERT_EQ(f.node->published.size(), 1u);
    auto req = RpcRequest::decode(f.node->published[0].frame.slice(kRpcFrameHeaderLen));
    EXPECT_EQ(req->flags, 0x0030);
    EXPECT_TRUE(req->body.empty());
}

TEST(ClientStream, ReleaseTellsTheServerOnlyAfterASend) {
    Fixture f;
    {
        auto call = f.runtime->block_on(call_client_stream(f.state, f.node, kTarget, "upload", {}));
        ASSERT_TRUE(call.has_value());
    }
    EXPECT_TRUE(f.frames_of(18).empty());
    EXPECT_EQ(f.state->pending().size(), 0u);
    {
        auto call = f.runtime->block_on(call_client_stream(f.state, f.node, kTarget, "upload", {}));
        ASSERT_TRUE(f.runtime->block_on(call->send(Bytes::copy_from(std::string_view("x")))).has_value());
    }
    ASSERT_EQ(f.frames_of(18).size(), 1u);
    EXPECT_EQ(f.frames_of(18)[0].size(), 32u);
}

TEST(ClientStream, CreditOfAnUnsentFrameIsGivenBack) {
    Fixture f;
    f.node->on_publish = [](const Bytes&) -> Result<void, bus::AdapterError> {
        return Err(bus::AdapterError::backpressure());
    };
    RpcCallOptions opts;
    opts.request_window_initial = 1;
    auto call = f.runtime->block_on(call_client_stream(f.state, f.node, kTarget, "upload", opts));
    ASSERT_TRUE(call.has_value());
    auto first = f.runtime->block_on(call->send(Bytes::copy_from(std::string_view("x"))));
    ASSERT_FALSE(first.has_value());
    EXPECT_EQ(first.error().display(), "transport: backend backpressure");
    // The window of one is free again: the second send does not wait.
    auto second = f.runtime->block_on(rt::timeout(std::chrono::seconds(10), call->send(Bytes::copy_from(std::string_view("x")))));
    ASSERT_TRUE(second.has_value()) << "the credit of the unsent frame was lost";
    EXPECT_EQ(f.node->published.size(), 2u);

    RpcCallOptions zero;
    zero.request_window_initial = 0;
    auto z = f.runtime->block_on(call_client_stream(f.state, f.node, kTarget, "upload", zero));
    ASSERT_FALSE(z.has_value());
    EXPECT_EQ(z.error().text, "request_window_initial must be None or >= 1; Some(0) deadlocks send");
}

// A duplex target that echoes every body as one chunk and ends the stream
// when the upload ends.
void serve_echo(Fixture& f) {
    f.node->on_publish = [&f](const Bytes& frame) {
        const std::uint64_t call_id = load_le<std::uint64_t>(frame.data() + 12);
        bool end = false;
        Bytes body;
        if (frame.data()[0] == 0x10) {
            auto req = RpcRequest::decode(frame.slice(kRpcFrameHeaderLen));
            end = (req->flags & 0x0020) != 0;
            body = req->body;
        } else {
            end = (load_le<std::uint16_t>(frame.data() + 40) & 0x0020) != 0;
            body = frame.slice(47);
        }
        auto send = [&](const RpcResponse& r) {
            RpcFrameHeader h;
            h.kind = 17;
            h.call_id = call_id;
            BytesMut out;
            out.resize(kRpcMetaLen);
            write_rpc_meta(out.data(), h);
            EXPECT_TRUE(RpcResponse::encode(r, out));
            f.state->router().route(InboundRpcFrame{out.freeze(), kSession, 0x99, kTarget});
        };
        if (!body.empty()) send(chunk(text_of(body)));
        if (end) send(chunk("", "end"));
        return Result<void, bus::AdapterError>{};
    };
}

TEST(Duplex, EchoesBothWaysAndEndsWithoutCancel) {
    Fixture f;
    serve_echo(f);
    {
        auto call = f.runtime->block_on(call_duplex(f.state, f.node, kTarget, "echo", {}));
        ASSERT_TRUE(call.has_value()) << call.error().display();
        EXPECT_TRUE(f.node->published.empty());
        for (std::string_view m : {"one", "two", "three"}) {
            ASSERT_TRUE(f.runtime->block_on(call->sink.send(Bytes::copy_from(m))).has_value());
            auto got = f.runtime->block_on(call->replies.recv());
            ASSERT_TRUE(got.has_value() && got->has_value());
            EXPECT_EQ(text_of(**got), m);
        }
        auto req = RpcRequest::decode(f.node->published[0].frame.slice(kRpcFrameHeaderLen));
        EXPECT_EQ(req->flags, 0x0012);
        ASSERT_TRUE(f.runtime->block_on(call->sink.finish_sending()).has_value());
        auto second = f.runtime->block_on(call->sink.finish_sending());
        ASSERT_FALSE(second.has_value());
        EXPECT_EQ(second.error().text, "finish_sending() called twice");
        auto end = f.runtime->block_on(call->replies.recv());
        ASSERT_TRUE(end.has_value());
        EXPECT_FALSE(end->has_value());
    }
    EXPECT_TRUE(f.frames_of(18).empty());  // the server ended the stream
    EXPECT_EQ(f.events.back().status, CallEventStatus::ok());
}

TEST(Duplex, CancelTokenEndsRecvAndReleaseSendsOneCancel) {
    Fixture f;
    RpcCallOptions opts;
    opts.cancel_token = 9;
    {
        auto call = f.runtime->block_on(call_duplex(f.state, f.node, kTarget, "echo", opts));
        ASSERT_TRUE(call.has_value());
        ASSERT_TRUE(f.runtime->block_on(call->sink.send(Bytes::copy_from(std::string_view("x")))).has_value());
        f.state->cancels().cancel(9);
        auto got = f.runtime->block_on(call->replies.recv());
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error().kind, RpcCallError::Kind::Cancelled);
        EXPECT_TRUE(f.frames_of(18).empty());
    }
    EXPECT_EQ(f.frames_of(18).size(), 1u);
    {  // released before its first send: nothing goes out
        auto call = f.runtime->block_on(call_duplex(f.state, f.node, kTarget, "echo", {}));
        ASSERT_TRUE(call.has_value());
    }
    EXPECT_EQ(f.frames_of(18).size(), 1u);
    EXPECT_EQ(f.state->pending().size(), 0u);
}

TEST(ClientState, OneStatePerNodeOnTheNodesIdentityAndCancelTable) {
    auto runtime = rt::Runtime::create({.worker_threads = 1});
    std::array<std::uint8_t, 32> seed{};
    seed[0] = 0x5a;
    const auto identity = identity::EntityKeypair::from_seed(seed);
    std::array<std::uint8_t, 32> psk;
    psk.fill(0x42);
    auto node = runtime->block_on(
        mesh::MeshNode::create(identity, mesh::MeshNodeConfig::make(SocketAddr::v4({127, 0, 0, 1}, 0), psk)));
    ASSERT_TRUE(node.has_value()) << node.error().display();
    const auto& st = client_state(**node);
    EXPECT_EQ(st.get(), client_state(**node).get());
    EXPECT_EQ(st->origin(), identity.origin_hash());
    EXPECT_EQ(st->local_node_id(), (*node)->node_id());
    auto ch = st->channels().resolve(1, "echo");
    ASSERT_TRUE(ch.has_value());
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(identity.origin_hash()));
    EXPECT_EQ((*ch)->reply.name(), std::string("echo.replies.") + hex);
    // The node's cancel reaches a call holding the token through this state.
    auto waiter = st->cancels().acquire(31);
    (*node)->cancel(31);
    EXPECT_TRUE(waiter.is_cancelled());
    runtime->block_on((*node)->shutdown());
}

// ---- typed calls ----

Result<FoldQueryReply, TypedCallError> fold_query(Fixture& f, FoldQueryRequest q, Duration timeout = {5, 0}) {
    return f.runtime->block_on(
        call_typed<FoldQueryReply>(f.state, f.node, kTarget, std::string(kFoldQueryService), q, timeout));
}

TEST(TypedCall, RecordsOnTheWireAndBack) {
    Fixture f;
    FoldQueryAnswer answer{300, {FoldSummary{7, 300, 9, {{"a", 2}}}}};
    BytesMut out;
    CompactWriter w(out);
    FoldQueryReply{answer}.encode(w);
    out.append(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>("tail"), 4));  // ignored
    f.answer_with(reply(RpcStatus::Kind::Ok, out.freeze()));

    const std::uint64_t before = wall_nanos();
    auto got = fold_query(f, FoldQueryRequest{300, FoldQueryOp::SummarizeNow});
    ASSERT_TRUE(got) << got.error().display();
    EXPECT_EQ(std::get<FoldQueryAnswer>(got->value), answer);
    ASSERT_EQ(f.node->published.size(), 1u);
    auto req = RpcRequest::decode(f.node->published[0].frame.slice(kRpcFrameHeaderLen));
    ASSERT_TRUE(req);
    EXPECT_EQ(req->service, "fold.query");
    const std::uint8_t golden[] = {0xAC, 0x02, 0x01};
    EXPECT_TRUE(std::ranges::equal(req->body.span(), golden));
    EXPECT_TRUE(req->headers.empty());
    // The deadline is the call's own: now + 5 s.
    EXPECT_GE(req->deadline_ns, before + 4'000'000'000ull);
    EXPECT_LE(req->deadline_ns, wall_nanos() + 5'000'000'000ull);
}

TEST(TypedCall, CodecAndCallFailuresStayApart) {
    struct Case {
        const char* what;
        RpcResponse answer;
        TypedCallError::Kind kind;
        RpcCallError::Kind call_kind;
    } cases[] = {
        {"empty body", reply(RpcStatus::Kind::Ok, Bytes()), TypedCallError::Kind::Codec, {}},
        {"u16 with a third byte of 4", reply(RpcStatus::Kind::Ok, Bytes::copy_from(std::string_view("\x00\xff\xff\x04", 4))),
         TypedCallError::Kind::Codec, {}},
        {"index 2", reply(RpcStatus::Kind::Ok, Bytes::copy_from(std::string_view("\x02"))), TypedCallError::Kind::Codec, {}},
        {"server status", reply(RpcStatus::Kind::Internal, Bytes::copy_from(std::string_view("no"))),
         TypedCallError::Kind::Call, RpcCallError::Kind::ServerError},
        {"capability denied", reply(RpcStatus::Kind::CapabilityDenied, Bytes()), TypedCallError::Kind::Call,
         RpcCallError::Kind::CapabilityDenied},
    };
    for (auto& c : cases) {
        Fixture f;
        f.answer_with(c.answer);
        auto got = fold_query(f, FoldQueryRequest{5, FoldQueryOp::QueryLatest});
        ASSERT_FALSE(got) << c.what;
        EXPECT_EQ(got.error().kind, c.kind) << c.what;
        if (c.kind == TypedCallError::Kind::Call) {
            EXPECT_EQ(got.error().call.kind, c.call_kind) << c.what;
        } else {
            EXPECT_FALSE(got.error().codec.empty()) << c.what;
        }
    }
}

TEST(TypedCall, TimeoutsBeyondTheClockMeanNoDeadline) {
    EXPECT_FALSE(typed_call_options(Duration{~std::uint64_t{0}, 999'999'999}).deadline);
    auto opts = typed_call_options(Duration{2, 0});
    ASSERT_TRUE(opts.deadline);
    EXPECT_GT(*opts.deadline, std::chrono::steady_clock::now() + 1s);
    EXPECT_FALSE(opts.org_intent);
    EXPECT_EQ(opts.cancel_token, 0u);
}

}  // namespace client_unary_call_test
}  // namespace zor::rpc
