// Client-streaming and duplex services end to end inside one process:
// frames built by the caller's own frame builders delivered through the
// node's real channel hint index, the request loop, the call tasks, the
// upload-grant batcher and the reply paths, with every frame the service
// sends captured at the transport in order.
#include "rpc/serve/serve_uploads.h"
#include "serve_fixture.h"

#include "base/endian.h"
#include "identity/entity.h"
#include "mesh/dispatch/channel_index.h"
#include "rpc/client/client_stream.h"
#include "rpc/client/framing.h"
#include "rpc/serve/service_names.h"
#include "rt/runtime.h"
#include "rt/time.h"
#include "support/wait.h"
#include "wire/channel_key.h"

#include <gtest/gtest.h>

#include <mutex>
#include <stdexcept>

namespace zor::rpc {
namespace serve_uploads_test {

using zor::testing::wait_until;

using testing::FakeView;
using testing::kLocalOrigin;
using testing::kPeer;
using testing::peer_origin_hash;
using testing::FakeTransport;
using testing::kSession;
using testing::Sent;
using testing::UploadGate;
using testing::pass_gate;

bool is_final(const RpcResponse& r) {
    if (r.status != RpcStatus(RpcStatus::Kind::Ok)) return true;
    for (auto& h : r.headers)
        if (h.name == "zrpc-streaming") return h.value == "end";
    return true;  // client streams: every response is the last
}

// ---- handlers ----

std::string to_string(const Bytes& b) { return std::string(b.view()); }

// Reads every item; answers with them joined by ',' and the header
// ("items", count). First item "hang": waits for the call's cancellation
// first; "panic" throws; "app:N" fails with application code N.
struct CollectHandler : ClientStreamHandler {
    std::shared_ptr<std::atomic<int>> runs = std::make_shared<std::atomic<int>>(0);
    static rt::Task<UnaryHandlerResult> run(std::shared_ptr<std::atomic<int>> runs, UploadCallInfo call,
                                            RequestStream stream) {
        runs->fetch_add(1);
        std::string joined;
        int n = 0;
        for (;;) {
            std::optional<Bytes> item = co_await stream.recv();
            if (!item) break;
            const std::string s = to_string(*item);
            if (n == 0 && s == "hang") co_await call.context->cancelled();
            if (n == 0 && s == "panic") throw std::runtime_error("boom");
            if (n == 0 && s.starts_with("app:"))
                co_return HandlerApplicationError{static_cast<std::uint16_t>(std::stoul(s.substr(4), nullptr, 16)),
                                                  Bytes::from_string("app says no")};
            if (n++) joined += ',';
            joined += s;
        }
        RpcResponse r;
        r.headers.push_back({"items", std::to_string(n)});
        r.body = Bytes::from_string(std::move(joined));
        co_return r;
    }
    rt::Task<UnaryHandlerResult> call(UploadCallInfo c, RequestStream s) override {
        return run(runs, std::move(c), std::move(s));
    }
};

// Echoes every item as a chunk; "stop" ends with success at once; "hang"
// waits for the cancellation.
struct EchoDuplex : DuplexHandler {
    static rt::Task<StreamHandlerResult> run(UploadCallInfo call, RequestStream stream, ResponseSink sink) {
        for (;;) {
            std::optional<Bytes> item = co_await stream.recv();
            if (!item) break;
            if (item->view() == "hang") co_await call.context->cancelled();
            if (item->view() == "forever") co_await rt::sleep(std::chrono::hours(1));
            sink.send(*item);
        }
        co_return StreamComplete{};
    }
    rt::Task<StreamHandlerResult> call(UploadCallInfo c, RequestStream s, ResponseSink k) override {
        return run(std::move(c), std::move(s), std::move(k));
    }
};

template <class H>
rt::Task<Result<RpcServeHandle, RpcServeError>> serve_on(RpcServeNode node, std::string service, std::shared_ptr<H> h,
                                                         ServiceAdmissionMode mode) {
    if constexpr (std::is_base_of_v<ClientStreamHandler, H>) {
        co_return serve_rpc_client_stream(std::move(node), service, std::move(h), std::move(mode));
    } else {
        co_return serve_rpc_duplex(std::move(node), service, std::move(h), std::move(mode));
    }
}

struct Fixture : testing::ServeFixture {
    std::string service;

    explicit Fixture(std::string svc) : service(std::move(svc)) {
        view->own = {{{"zrpc:" + service}, {}, false}};
    }
    template <class H>
    Result<RpcServeHandle, RpcServeError> try_serve(std::shared_ptr<H> h, ServiceAdmissionMode mode = {},
                                                    std::optional<std::string> name = {}) {
        return runtime->block_on(serve_on(node(), name.value_or(service), std::move(h), std::move(mode)));
    }
    template <class H>
    RpcServeHandle serve(std::shared_ptr<H> h, ServiceAdmissionMode mode = {}) {
        auto r = try_serve(std::move(h), std::move(mode));
        EXPECT_TRUE(r) << (r ? "" : r.error().display());
        return r ? std::move(*r) : RpcServeHandle{};
    }
    std::uint64_t request_hash() const { return wire::channel_hash(request_channel_name(service)); }

    void deliver_frame(const Bytes& frame, std::uint64_t from = kPeer, std::optional<std::uint64_t> origin = {}) {
        ServeFixture::deliver_frame(frame, request_hash(), from, origin);
    }
    Bytes request_frame(std::uint64_t call_id, std::uint16_t flags, std::string_view body, RpcHeaders headers = {},
                        std::uint64_t deadline_ns = 0) {
        RpcRequest r;
        r.service = service;
        r.flags = flags;
        r.body = Bytes::copy_from(body);
        r.headers = std::move(headers);
        r.deadline_ns = deadline_ns;
        BytesMut out;
        EXPECT_TRUE(RpcRequest::encode(r, out));
        RpcFrameHeader h;
        h.kind = 16;
        h.origin = peer_origin_hash();
        h.call_id = call_id;
        h.channel_hash = request_hash();
        return build_rpc_frame(h, out.freeze().span());
    }
    void request(std::uint64_t call_id, std::uint16_t flags, std::string_view body, RpcHeaders headers = {},
                 std::uint64_t deadline_ns = 0) {
        deliver_frame(request_frame(call_id, flags, body, std::move(headers), deadline_ns));
    }
    void chunk(std::uint64_t call_id, std::string_view body, bool end = false) {
        deliver_frame(build_request_chunk_frame(peer_origin_hash(), call_id, request_hash(),
                                                end ? FLAG_RPC_REQUEST_END : 0, Bytes::copy_from(body)));
    }
    void cancel(std::uint64_t call_id) { deliver_frame(build_cancel_frame(peer_origin_hash(), call_id, request_hash())); }
    void grant(std::uint64_t call_id, std::uint32_t credit) {
        std::uint8_t body[4];
        store_be(body, credit);
        RpcFrameHeader h;
        h.kind = 20;
        h.origin = peer_origin_hash();
        h.call_id = call_id;
        h.channel_hash = request_hash();
        deliver_frame(build_rpc_frame(h, body));
    }
    // The call's final response, waited for.
    RpcResponse final_of(std::uint64_t call_id) {
        std::optional<RpcResponse> out;
        EXPECT_TRUE(wait_until([&] {
            for (auto& s : transport->of_call(call_id, 17))
                if (is_final(s.response)) out = s.response;
            return out.has_value();
        })) << "call " << call_id;
        return out.value_or(RpcResponse{});
    }
    std::vector<std::string> chunks_of(std::uint64_t call_id) {
        std::vector<std::string> out;
        for (auto& s : transport->of_call(call_id, 17))
            if (!is_final(s.response)) out.push_back(to_string(s.response.body));
        return out;
    }
};

constexpr std::uint16_t kClientFlags = FLAG_RPC_CLIENT_STREAMING_REQUEST;
constexpr std::uint16_t kDuplexFlags = FLAG_RPC_CLIENT_STREAMING_REQUEST | FLAG_RPC_STREAMING_RESPONSE;

std::string header(const RpcResponse& r, std::string_view name) {
    for (auto& h : r.headers)
        if (h.name == name) return h.value;
    return {};
}

// ---- the pieces ----

TEST(UploadGrants, CoalescePerCallSaturatingInFirstOrder) {
    const std::vector<UploadGrantRequest> batch{
        {7, 0x1234, 1, 1}, {7, 0x1234, 1, 1}, {7, 0x1234, 2, 5}, {8, 0x1234, 1, 2},
        {7, 0x1234, 1, 1}, {9, 1, 1, 0xFFFFFFF0u}, {9, 1, 1, 0x20},
    };
    const auto out = coalesce_upload_grants(batch);
    ASSERT_EQ(out.size(), 4u);
    EXPECT_EQ(out[0].call_id, 1u);
    EXPECT_EQ(out[0].credits, 3u);  // three single credits, one grant
    EXPECT_EQ(out[1].call_id, 2u);
    EXPECT_EQ(out[1].credits, 5u);
    EXPECT_EQ(out[2].reply_target, 8u);  // another target: another entry
    EXPECT_EQ(out[2].credits, 2u);
    EXPECT_EQ(out[3].credits, 0xFFFFFFFFu);
}

TEST(UploadGrants, BatcherSendsOneGrantFrameForRequestsQueuedTogether) {
    auto runtime = rt::Runtime::create({.worker_threads = 1});
    auto transport = std::make_shared<FakeTransport>();
    auto [tx, rx] = rt::mpsc::unbounded<UploadGrantRequest>();
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(tx.send(UploadGrantRequest{kPeer, 0x1234, 77, 1}));
    {
        auto dropped = std::move(tx);  // the hook goes: the batcher drains and ends
    }
    runtime->block_on(run_upload_grant_batcher(std::move(rx), transport, "svc", kLocalOrigin));
    ASSERT_EQ(transport->sent.size(), 1u);
    const Sent& s = transport->sent[0];
    EXPECT_EQ(s.node, kPeer);
    EXPECT_EQ(s.channel_hash, wire::channel_hash("svc.replies.0000000000001234"));
    // 24-byte event header, the hash word, the call id again, the credit.
    const std::uint8_t expected_tail[] = {77, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x00, 0x00, 0x03};
    ASSERT_EQ(s.frame.size(), 44u);
    EXPECT_EQ(s.frame[0], 22);
    EXPECT_EQ(load_le<std::uint64_t>(s.frame.data() + 4), kLocalOrigin);
    EXPECT_TRUE(std::equal(std::begin(expected_tail), std::end(expected_tail), s.frame.data() + 32));
}

TEST(RequestChunk, DecodesTheCallersFramesAndRefusesOverlongBodies) {
    const Bytes ok = build_request_chunk_frame(1, 9, 2, FLAG_RPC_REQUEST_END, Bytes::from_string("abc"));
    auto c = decode_request_chunk(ok.slice(32));
    ASSERT_TRUE(c);
    EXPECT_EQ(c->call_id, 9u);
    EXPECT_EQ(c->flags, FLAG_RPC_REQUEST_END);
    EXPECT_EQ(c->body.view(), "abc");

    auto with_len = [](std::uint32_t declared, std::size_t present) {
        BytesMut b;
        b.resize(15 + present);
        store_le(b.data() + 8, std::uint16_t{0});
        b.data()[10] = 0;
        store_le(b.data() + 11, declared);
        return b.freeze();
    };
    EXPECT_TRUE(decode_request_chunk(with_len(4'194'304, 4'194'304)));
    auto over = decode_request_chunk(with_len(4'194'305, 4'194'305));
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().field, "body");
    EXPECT_EQ(decode_request_chunk(with_len(5, 4)).error().field, "body bytes");
    EXPECT_EQ(decode_request_chunk(Bytes::from_string("1234567")).error().field, "call_id");
}

TEST(VerifyRequestOrigin, OnlyWindowedRequestsFromKnownSendersAreChecked) {
    Fixture f("svc");
    FakeView& view = *f.view;
    RpcServiceCounters counters;
    const std::uint64_t good = peer_origin_hash();
    struct Case {
        const char* what;
        std::optional<std::string> window;  // the header's value, or no header
        std::uint64_t from;
        std::uint64_t origin;
        bool kept;
    } cases[] = {
        {"no window header", std::nullopt, kPeer, good + 1, true},
        {"window, matching origin", "4", kPeer, good, true},
        {"window, other origin", "4", kPeer, good + 1, false},
        {"\"0\" counts as present", "0", kPeer, good + 1, false},
        {"\"+7\" counts as present", "+7", kPeer, good + 1, false},
        {"\"abc\" counts as absent", "abc", kPeer, good + 1, true},
        {"\"-1\" counts as absent", "-1", kPeer, good + 1, true},
        {"unknown sender 0", "4", 0, good + 1, true},
        {"sender without a pinned identity", "4", 77, good, false},
    };
    std::uint64_t drops = 0;
    for (const Case& c : cases) {
        RpcHeaders hs;
        if (c.window) hs.push_back({"ZRPC-Request-Window-Initial", *c.window});
        InboundRpcFrame frame{f.request_frame(1, kClientFlags, "x", hs), kSession, c.origin, c.from};
        EXPECT_EQ(verify_request_origin(view, frame, &counters), c.kept) << c.what;
        if (!c.kept) ++drops;
        EXPECT_EQ(counters.request_origin_mismatch_total.load(), drops) << c.what;
    }
    // Not a REQUEST: never checked.
    InboundRpcFrame chunk{build_request_chunk_frame(good + 1, 1, f.request_hash(), 0, Bytes()), kSession, good + 1, kPeer};
    EXPECT_TRUE(verify_request_origin(view, chunk, &counters));
}

TEST(UploadFrames, EveryDroppedFrameIsCounted) {
    Fixture f("upload");  // only for its frame builders
    auto serve = std::make_shared<ClientStreamServeContext>();
    serve->tables = std::make_shared<UploadCallTables>();
    const UploadDropCounters& d = serve->tables->drops;
    auto feed = [&](Bytes frame) { handle_client_stream_frame(serve, InboundRpcFrame{frame, kSession, 0, kPeer}); };

    feed(Bytes::copy_from(std::string_view("short")));                        // under 24 bytes
    feed(f.request_frame(1, kClientFlags, "x").slice(0, 28));                 // REQUEST under 32
    BytesMut response_kind;
    response_kind.append(f.request_frame(1, kClientFlags, "x").span());
    response_kind.data()[0] = 17;  // a RESPONSE on the request channel
    feed(response_kind.freeze());
    EXPECT_EQ(d.short_frame.load(), 3u);
    feed(build_request_chunk_frame(peer_origin_hash(), 5, f.request_hash(), 0, Bytes::from_string("x")));
    EXPECT_EQ(d.chunk_no_stream.load(), 1u);
    Bytes truncated = build_request_chunk_frame(peer_origin_hash(), 5, f.request_hash(), 0, Bytes::from_string("xy"));
    feed(truncated.slice(0, truncated.size() - 1));
    EXPECT_EQ(d.chunk_undecodable.load(), 1u);
}

TEST(ServeUploads, RegistrationErrors) {
    Fixture f("upload");
    auto bad_name = f.try_serve(std::make_shared<CollectHandler>(), {}, std::string("Upload"));
    ASSERT_FALSE(bad_name);
    EXPECT_EQ(bad_name.error().kind, RpcServeError::Kind::InvalidServiceName);
    ServiceAdmissionMode bad_mode;
    bad_mode.tag = ServiceAdmissionMode::Tag::Protected;  // with PublicAuthenticated
    auto refused = f.try_serve(std::make_shared<EchoDuplex>(), bad_mode);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, RpcServeError::Kind::InvalidProtectedRegistration);
    auto first = f.serve(std::make_shared<EchoDuplex>());
    auto twice = f.try_serve(std::make_shared<CollectHandler>());
    ASSERT_FALSE(twice);
    EXPECT_EQ(twice.error().display(), "already serving service `upload` on this node");
    // The first keeps serving.
    f.request(1, kDuplexFlags | FLAG_RPC_REQUEST_END, "x");
    EXPECT_EQ(header(f.final_of(1), "zrpc-streaming"), "end");
    EXPECT_EQ(f.chunks_of(1), std::vector<std::string>{"x"});
}

// Upload handlers that answer only once the test opens their gate.
struct GatedCollect : ClientStreamHandler {
    std::shared_ptr<UploadGate> gate = std::make_shared<UploadGate>();
    static rt::Task<UnaryHandlerResult> run(std::shared_ptr<UploadGate> gate, RequestStream stream) {
        for (;;) {
            std::optional<Bytes> item = co_await stream.recv();
            if (!item) break;
        }
        co_await pass_gate(gate);
        RpcResponse r;
        r.body = Bytes::from_string("done");
        co_return r;
    }
    rt::Task<UnaryHandlerResult> call(UploadCallInfo, RequestStream s) override { return run(gate, std::move(s)); }
};
struct GatedDuplex : DuplexHandler {
    std::shared_ptr<UploadGate> gate = std::make_shared<UploadGate>();
    static rt::Task<StreamHandlerResult> run(std::shared_ptr<UploadGate> gate, RequestStream stream,
                                             ResponseSink sink) {
        for (;;) {
            std::optional<Bytes> item = co_await stream.recv();
            if (!item) break;
            sink.send(*item);
        }
        co_await pass_gate(gate);
        co_return StreamComplete{};
    }
    rt::Task<StreamHandlerResult> call(UploadCallInfo, RequestStream s, ResponseSink k) override {
        return run(gate, std::move(s), std::move(k));
    }
};

TEST(ServeUploads, ADuplicateRequestIsRefusedAndLeavesTheRunningCallsReplyRoute) {
    // The transport knows no caller by origin: a reply goes straight to the
    // caller's node only on the route remembered for its call, else it is
    // published on the caller's reply channel (recorded with node 0).
    for (bool duplex : {true, false}) {
        Fixture f("gated");
        auto sum = std::make_shared<GatedCollect>();
        auto dup = std::make_shared<GatedDuplex>();
        auto h = duplex ? f.serve(dup) : f.serve(sum);
        const std::uint16_t flags = (duplex ? kDuplexFlags : kClientFlags) | FLAG_RPC_REQUEST_END;
        f.request(7, flags, "x");
        f.request(7, flags, "x");  // the same call id while the call runs
        RpcResponse refused = f.final_of(7);
        EXPECT_EQ(refused.status, RpcStatus(RpcStatus::Kind::Internal)) << duplex;
        EXPECT_EQ(to_string(refused.body), "duplicate REQUEST for already-in-flight call_id") << duplex;

        (duplex ? dup->gate : sum->gate)->open.add_permits(1);
        std::optional<Sent> answer;
        ASSERT_TRUE(wait_until([&] {
            for (auto& s : f.transport->of_call(7, 17))
                if (s.response.status == RpcStatus(RpcStatus::Kind::Ok) && is_final(s.response)) answer = s;
            return answer.has_value();
        })) << duplex;
        EXPECT_EQ(answer->node, kPeer) << "the running call answered on its remembered route, duplex " << duplex;
        EXPECT_EQ(f.metrics->service("gated")->handler_invocations_total.load(), 1u) << "the duplicate ran nothing";
    }
}

TEST(ServeUploads, ProtectedServicesRefuseCallersWithoutAProvenIdentity) {
    for (bool duplex : {false, true}) {
        Fixture f("vault");
        auto h = duplex ? f.serve(std::make_shared<EchoDuplex>(), ServiceAdmissionMode::same_org())
                        : f.serve(std::make_shared<CollectHandler>(), ServiceAdmissionMode::same_org());
        EXPECT_EQ(f.services->with_access(mesh::ServiceAccess::SameOrg), std::vector<std::string>{"vault"});
        f.request(1, duplex ? kDuplexFlags : kClientFlags, "x");
        RpcResponse refused = f.final_of(1);
        EXPECT_EQ(refused.status, RpcStatus(RpcStatus::Kind::AdmissionRefused)) << duplex;
        EXPECT_EQ(refused.body.view(), std::string_view("\x02", 1)) << duplex;
        // Not announced by this node: bucket 0, before any proof is looked at.
        f.view->own = {};
        f.request(2, duplex ? kDuplexFlags : kClientFlags, "x");
        EXPECT_EQ(f.final_of(2).body.view(), std::string_view("\x00", 1)) << duplex;
        EXPECT_EQ(f.metrics->service("vault")->handler_invocations_total.load(), 0u);
    }
}

// ---- client-streaming services ----

TEST(ServeClientStream, ItemsInOrderThenOneResponse) {
    Fixture f("upload");
    auto handler = std::make_shared<CollectHandler>();
    auto h = f.serve(handler);
    EXPECT_EQ(f.services->with_access(mesh::ServiceAccess::Public), std::vector<std::string>{"upload"});

    // REQUEST with A, a chunk B, an empty ending chunk.
    f.request(1, kClientFlags, "A");
    f.chunk(1, "B");
    f.chunk(1, "", true);
    RpcResponse r = f.final_of(1);
    EXPECT_EQ(r.status, RpcStatus(RpcStatus::Kind::Ok));
    EXPECT_EQ(r.body.view(), "A,B");
    EXPECT_EQ(header(r, "items"), "2");

    // A REQUEST that ends the stream with an empty body: no items at all.
    f.request(2, kClientFlags | FLAG_RPC_REQUEST_END, "");
    EXPECT_EQ(header(f.final_of(2), "items"), "0");
    // Without the end flag an empty body is an item.
    f.request(3, kClientFlags, "");
    f.chunk(3, "z", true);
    EXPECT_EQ(f.final_of(3).body.view(), ",z");
    // A chunk naming another call id in its body is ignored.
    f.request(4, kClientFlags, "a");
    Bytes wrong = build_request_chunk_frame(peer_origin_hash(), 4, f.request_hash(), 0, Bytes::from_string("x"));
    BytesMut m;
    m.append(wrong.span());
    store_le<std::uint64_t>(m.data() + 32, 5);
    f.deliver_frame(m.freeze());
    f.chunk(4, "b", true);
    EXPECT_EQ(f.final_of(4).body.view(), "a,b");

    // After the response the key is free again.
    f.request(1, kClientFlags | FLAG_RPC_REQUEST_END, "again");
    EXPECT_TRUE(wait_until([&] { return f.transport->of_call(1, 17).size() == 2; }));
    EXPECT_EQ(f.transport->of_call(1, 17)[1].response.body.view(), "again");
    EXPECT_EQ(f.metrics->service("upload")->handler_invocations_total.load(), 5u);
}

TEST(ServeClientStream, RefusalsAsTheCallerSeesThem) {
    Fixture f("upload");
    auto h = f.serve(std::make_shared<CollectHandler>());
    struct Case {
        std::uint64_t call;
        std::function<void()> send;
        RpcStatus status;
        std::string body;
    } cases[] = {
        {10, [&] { f.request(10, FLAG_RPC_STREAMING_RESPONSE, "x"); }, RpcStatus::Kind::Internal,
         std::string(kClientStreamFlagsText)},
        {11,
         [&] {
             RpcFrameHeader hd{16, 0, peer_origin_hash(), 11, f.request_hash()};
             const std::uint8_t junk[] = {0};
             f.deliver_frame(build_rpc_frame(hd, junk));
         },
         RpcStatus::Kind::MalformedRequest, "malformed request: "},
        {12, [&] { f.request(12, kClientFlags, "hang"); f.request(12, kClientFlags, "second"); },
         RpcStatus::Kind::Internal, std::string(kDuplicateCallText)},
        {13, [&] { f.request(13, kClientFlags, "panic"); }, RpcStatus::Kind::Internal, "handler panicked: boom"},
        {14, [&] { f.request(14, kClientFlags | FLAG_RPC_REQUEST_END, "app:8000"); }, RpcStatus::application(0x8000),
         "app says no"},
        {15, [&] { f.request(15, kClientFlags | FLAG_RPC_REQUEST_END, "app:7fff"); }, RpcStatus::Kind::Internal,
         "app says no"},
    };
    for (auto& c : cases) {
        c.send();
        RpcResponse r = f.final_of(c.call);
        EXPECT_EQ(r.status, c.status) << c.call;
        EXPECT_TRUE(r.body.view().starts_with(c.body)) << c.call << ": " << r.body.view();
        EXPECT_TRUE(r.headers.empty()) << c.call;
    }
    EXPECT_EQ(f.metrics->service("upload")->handler_panics_total.load(), 1u);
    // The first call of the duplicate pair still runs and ends on its CANCEL.
    f.cancel(12);
    EXPECT_TRUE(wait_until([&] { return f.transport->of_call(12, 17).size() == 2; }));
    EXPECT_EQ(f.transport->of_call(12, 17)[1].response.status, RpcStatus(RpcStatus::Kind::Cancelled));
}

TEST(ServeClientStream, CancelEndsTheStreamAndAnswersFive) {
    Fixture f("upload");
    auto h = f.serve(std::make_shared<CollectHandler>());
    f.request(1, kClientFlags, "a");
    f.chunk(1, "b");
    f.cancel(1);
    RpcResponse r = f.final_of(1);
    EXPECT_EQ(r.status, RpcStatus(RpcStatus::Kind::Cancelled));
    EXPECT_EQ(r.body.view(), kClientStreamCancelText);
    // A CANCEL for nothing, and chunks after the end, change nothing.
    f.cancel(99);
    f.chunk(1, "late");
    f.request(2, kClientFlags | FLAG_RPC_REQUEST_END, "ok");
    EXPECT_EQ(f.final_of(2).body.view(), "ok");
    EXPECT_EQ(f.transport->of_call(1, 17).size(), 1u);
}

TEST(ServeClientStream, DeadlinesExpiredAtSpawnExceededAndAfterCancel) {
    Fixture f("upload");
    auto handler = std::make_shared<CollectHandler>();
    auto h = f.serve(handler);
    // One nanosecond after 1970: long gone. The handler never runs.
    f.request(1, kClientFlags | FLAG_RPC_REQUEST_END, "x", {}, 1);
    RpcResponse expired = f.final_of(1);
    EXPECT_EQ(expired.status, RpcStatus(RpcStatus::Kind::DeadlineExceeded));
    EXPECT_EQ(expired.body.view(), kClientStreamExpiredText);
    EXPECT_EQ(handler->runs->load(), 0);
    auto counters = f.metrics->service("upload");
    EXPECT_EQ(counters->handler_invocations_total.load(), 1u);
    EXPECT_EQ(counters->handler_duration_count.load(), 1u);

    // A handler waiting for items that never come, past its deadline.
    f.request(2, kClientFlags, "x", {}, wall_nanos() + 50'000'000);
    RpcResponse exceeded = f.final_of(2);
    EXPECT_EQ(exceeded.status, RpcStatus(RpcStatus::Kind::DeadlineExceeded));
    EXPECT_EQ(exceeded.body.view(), kClientStreamExceededText);

    // A CANCEL while the handler runs under a deadline: status 5.
    f.request(3, kClientFlags, "hang", {}, wall_nanos() + 5'000'000'000);
    ASSERT_TRUE(wait_until([&] { return handler->runs->load() == 2; }));
    f.cancel(3);
    EXPECT_EQ(f.final_of(3).status, RpcStatus(RpcStatus::Kind::Cancelled));
}

TEST(ServeClientStream, WindowOfOneUploadsAHundredItemsThroughGrants) {
    Fixture f("upload");
    auto h = f.serve(std::make_shared<CollectHandler>());
    // A caller holding one credit: every further chunk waits for a grant.
    const RpcHeaders window{{std::string(kRequestWindowHeader), "1"}};
    f.request(1, kClientFlags, "0", window);
    std::string expected = "0";
    for (int i = 1; i < 100; ++i) {
        ASSERT_TRUE(wait_until([&] { return f.transport->credit_of(1) >= static_cast<std::uint64_t>(i); })) << i;
        f.chunk(1, std::to_string(i));
        expected += "," + std::to_string(i);
    }
    ASSERT_TRUE(wait_until([&] { return f.transport->credit_of(1) >= 100; }));
    f.chunk(1, "", true);
    RpcResponse r = f.final_of(1);
    EXPECT_EQ(header(r, "items"), "100");
    EXPECT_EQ(r.body.view(), expected);
    EXPECT_EQ(f.transport->credit_of(1), 100u);  // one credit per item taken, no more
    for (auto& g : f.transport->of_call(1, 22)) EXPECT_EQ(g.node, kPeer);
    // Without the header no grant is ever sent.
    f.request(2, kClientFlags, "a");
    f.chunk(2, "b", true);
    (void)f.final_of(2);
    EXPECT_TRUE(f.transport->of_call(2, 22).empty());
}

TEST(ServeClientStream, ReleasingTheHandleRetiresCallsAndFreesTheName) {
    Fixture f("upload");
    auto handler = std::make_shared<CollectHandler>();
    auto h = f.serve(handler);
    f.request(1, kClientFlags, "hang");
    ASSERT_TRUE(wait_until([&] { return handler->runs->load() == 1; }));
    h.release();
    EXPECT_EQ(f.final_of(1).status, RpcStatus(RpcStatus::Kind::Cancelled));
    EXPECT_TRUE(f.services->with_access(mesh::ServiceAccess::Public).empty());
    auto again = f.serve(std::make_shared<CollectHandler>());
    EXPECT_TRUE(again.service() == "upload");
}

// ---- duplex services ----

TEST(ServeDuplex, EchoesBothWaysThenEnds) {
    Fixture f("chat");
    auto h = f.serve(std::make_shared<EchoDuplex>());
    f.request(1, kDuplexFlags, "one");
    f.chunk(1, "two");
    f.chunk(1, "three", true);
    RpcResponse end = f.final_of(1);
    EXPECT_EQ(end.status, RpcStatus(RpcStatus::Kind::Ok));
    EXPECT_EQ(header(end, "zrpc-streaming"), "end");
    EXPECT_TRUE(end.body.empty());
    EXPECT_EQ(f.chunks_of(1), (std::vector<std::string>{"one", "two", "three"}));
    for (auto& s : f.transport->of_call(1, 17)) {
        if (!is_final(s.response)) {
            EXPECT_EQ(header(s.response, "zrpc-streaming"), "continue");
        }
    }
    // The terminal response is the last frame of the call.
    EXPECT_TRUE(is_final(f.transport->of_call(1, 17).back().response));
    EXPECT_EQ(f.metrics->service("chat")->streaming_chunks_emitted_total.load(), 3u);
}

TEST(ServeDuplex, RefusalsCarryTheEndHeader) {
    Fixture f("chat");
    auto h = f.serve(std::make_shared<EchoDuplex>());
    f.request(1, FLAG_RPC_STREAMING_RESPONSE, "x");
    RpcResponse r = f.final_of(1);
    EXPECT_EQ(r.status, RpcStatus(RpcStatus::Kind::Internal));
    EXPECT_EQ(r.body.view(), kDuplexFlagsText);
    EXPECT_EQ(header(r, "zrpc-streaming"), "end");
    f.request(2, kDuplexFlags, "hang");
    f.request(2, kDuplexFlags, "dup");
    RpcResponse dup = f.final_of(2);
    EXPECT_EQ(dup.body.view(), kDuplicateCallText);
    f.cancel(2);
    // The handler's last echo, then the terminal response last of all.
    EXPECT_TRUE(wait_until([&] { return f.transport->of_call(2, 17).size() == 3; }));
    RpcResponse cancelled = f.transport->of_call(2, 17).back().response;
    EXPECT_EQ(cancelled.status, RpcStatus(RpcStatus::Kind::Cancelled));
    EXPECT_EQ(cancelled.body.view(), kDuplexCancelText);
}

TEST(ServeDuplex, StreamWindowHoldsChunksUntilGrants) {
    Fixture f("chat");
    auto h = f.serve(std::make_shared<EchoDuplex>());
    const RpcHeaders window{{"Zrpc-Stream-Window-Initial", "+2"}};
    f.request(1, kDuplexFlags, "c1", window);
    for (int i = 2; i <= 5; ++i) f.chunk(1, "c" + std::to_string(i), i == 5);
    ASSERT_TRUE(wait_until([&] { return f.chunks_of(1).size() == 2; }));
    // A grant of the wrong length and a zero grant change nothing.
    f.grant(1, 0);
    EXPECT_EQ(f.chunks_of(1).size(), 2u);
    EXPECT_TRUE(f.transport->of_call(1, 17).size() == 2);  // no terminal before the chunks
    f.grant(1, 2);
    ASSERT_TRUE(wait_until([&] { return f.chunks_of(1).size() == 4; }));
    f.grant(1, 1);
    EXPECT_EQ(header(f.final_of(1), "zrpc-streaming"), "end");
    EXPECT_EQ(f.chunks_of(1), (std::vector<std::string>{"c1", "c2", "c3", "c4", "c5"}));
}

TEST(ServeDuplex, ChunksSentBeforeTheDeadlineThenStatusThree) {
    Fixture f("chat");
    auto h = f.serve(std::make_shared<EchoDuplex>());
    // A deadline far enough off that the three echoes are out long before it.
    f.request(1, kDuplexFlags, "a", {}, wall_nanos() + 1'000'000'000);
    f.chunk(1, "b");
    f.chunk(1, "c");
    f.chunk(1, "forever");
    RpcResponse r = f.final_of(1);
    EXPECT_EQ(r.status, RpcStatus(RpcStatus::Kind::DeadlineExceeded));
    EXPECT_EQ(r.body.view(), kDuplexExceededText);
    EXPECT_EQ(f.chunks_of(1), (std::vector<std::string>{"a", "b", "c"}));
    f.request(2, kDuplexFlags | FLAG_RPC_REQUEST_END, "x", {}, 1);
    EXPECT_EQ(f.final_of(2).body.view(), kDuplexExpiredText);
    EXPECT_TRUE(f.chunks_of(2).empty());
}

}  // namespace serve_uploads_test
}  // namespace zor::rpc
