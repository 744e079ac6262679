// A served unary service end to end inside one process: frames delivered
// through the node's real channel hint index, the request loop, the unary
// call tasks, the reply queue and sender, replies captured at the transport.
// Status replies 3, 6, 7, 8 and 9 as a caller sees them; registration
// errors; a released handle frees the name.
#include "rpc/serve/serve_rpc.h"
#include "serve_fixture.h"

#include "rpc/attach.h"

#include "base/endian.h"
#include "identity/entity.h"
#include "mesh/dispatch/channel_index.h"
#include "rpc/serve/service_names.h"
#include "rt/runtime.h"
#include "rt/time.h"
#include "support/wait.h"
#include "wire/channel_key.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>

namespace zor::rpc {
namespace serve_rpc_test {

using zor::testing::wait_until;

using testing::kPeer;
using testing::peer_origin_hash;

struct Gate {
    rt::Notify release;
};

struct EchoHandler : UnaryHandler {
    std::shared_ptr<Gate> gate = std::make_shared<Gate>();
    static rt::Task<UnaryHandlerResult> run(std::shared_ptr<Gate> gate, UnaryCall call) {
        if (call.request.body.view() == "wait") co_await gate->release.notified();
        RpcResponse r;
        r.body = call.request.body;
        co_return r;
    }
    rt::Task<UnaryHandlerResult> call(UnaryCall c) override { return run(gate, std::move(c)); }
};

rt::Task<Result<RpcServeHandle, RpcServeError>> serve_on(RpcServeNode node, std::string service,
                                                         std::shared_ptr<UnaryHandler> h, ServiceAdmissionMode mode) {
    co_return serve_rpc(std::move(node), service, std::move(h), std::move(mode));
}

struct Fixture : testing::ServeFixture {
    std::shared_ptr<EchoHandler> handler = std::make_shared<EchoHandler>();

    Result<RpcServeHandle, RpcServeError> serve(std::string service, ServiceAdmissionMode mode = {}) {
        return runtime->block_on(serve_on(node(), std::move(service), handler, std::move(mode)));
    }
    // Delivers a REQUEST as the node's receive path would.
    void deliver(std::string_view service, std::uint64_t call_id, RpcRequest r, std::uint64_t from = kPeer,
                 std::optional<Bytes> raw_body = std::nullopt) {
        Bytes body;
        if (raw_body) {
            body = *raw_body;
        } else {
            BytesMut out;
            ASSERT_TRUE(RpcRequest::encode(r, out));
            body = out.freeze();
        }
        RpcFrameHeader h;
        h.kind = 16;
        h.origin = peer_origin_hash();
        h.call_id = call_id;
        h.channel_hash = wire::channel_hash(request_channel_name(service));
        deliver_frame(build_rpc_frame(h, body.span()), h.channel_hash, from);
    }
    RpcResponse reply_to(std::uint64_t call_id) {
        EXPECT_TRUE(wait_until([&] { return transport->for_call(call_id).has_value(); })) << call_id;
        auto s = transport->for_call(call_id);
        return s ? s->response : RpcResponse{};
    }
};

RpcRequest echo(std::string_view body, std::uint64_t deadline_ns = 0) {
    RpcRequest r;
    r.service = "echo";
    r.body = Bytes::copy_from(body);
    r.deadline_ns = deadline_ns;
    return r;
}

TEST(ServeRpc, OpenServiceAnswersAndRefusesAsACallerSees) {
    Fixture f;
    f.announce({{{"zrpc:echo"}, {}, false}});
    auto h = f.serve("echo");
    ASSERT_TRUE(h) << h.error().display();
    EXPECT_EQ(f.services->with_access(mesh::ServiceAccess::Public), std::vector<std::string>{"echo"});

    f.deliver("echo", 1, echo("ping"));
    const RpcResponse ok = f.reply_to(1);
    EXPECT_EQ(ok.status, RpcStatus(RpcStatus::Kind::Ok));
    EXPECT_EQ(ok.body.view(), "ping");
    auto sent = f.transport->for_call(1);
    EXPECT_EQ(sent->node, kPeer);
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(peer_origin_hash()));
    EXPECT_EQ(sent->channel_hash, wire::channel_hash(std::string("echo.replies.") + hex));

    const std::uint64_t now = wall_nanos();
    f.deliver("echo", 2, echo("late", now - 11'000'000'000ull));
    EXPECT_EQ(f.reply_to(2).status, RpcStatus(RpcStatus::Kind::DeadlineExceeded));
    f.deliver("echo", 3, echo("slightly late", now - 5'000'000'000ull));
    EXPECT_EQ(f.reply_to(3).status, RpcStatus(RpcStatus::Kind::Ok)) << "within the 10 s landing grace";

    f.deliver("echo", 4, echo("wait"));
    f.deliver("echo", 4, echo("wait"));
    const RpcResponse dup = f.reply_to(4);
    EXPECT_EQ(dup.status, RpcStatus(RpcStatus::Kind::Internal));
    EXPECT_EQ(dup.body.view(), "duplicate REQUEST for already-in-flight call_id");
    f.handler->gate->release.notify_one();

    f.deliver("echo", 5, {}, kPeer, Bytes::copy_from(std::string_view("\x05")));
    EXPECT_EQ(f.reply_to(5).status, RpcStatus(RpcStatus::Kind::MalformedRequest));

    // The node's own announcement now names another node only.
    f.announce({{{"zrpc:echo"}, {77}, false}});
    f.deliver("echo", 6, echo("ping"));
    const RpcResponse denied = f.reply_to(6);
    EXPECT_EQ(denied.status, RpcStatus(RpcStatus::Kind::CapabilityDenied));
    EXPECT_EQ(denied.body.view(), "callee-side capability-auth gate denied zrpc:echo");
    EXPECT_EQ(f.metrics->service("echo")->capability_denied_total.load(), 1u);

    // An unknown sender meets the gate too: refused, never handled.
    const auto handled = f.metrics->service("echo")->handler_invocations_total.load();
    f.deliver("echo", 7, echo("ping"), 0);
    EXPECT_TRUE(wait_until([&] { return f.metrics->service("echo")->capability_denied_total.load() == 2; }));
    EXPECT_EQ(f.metrics->service("echo")->handler_invocations_total.load(), handled);
}

TEST(ServeRpc, ADuplicateRequestIsRefusedAndLeavesTheRunningCallsReplyRoute) {
    // The transport knows no caller by origin: a reply goes straight to the
    // caller's node only on the route remembered for its call, else it is
    // published on the caller's reply channel (recorded with node 0).
    Fixture f;
    f.announce({{{"zrpc:echo"}, {}, false}});
    auto h = f.serve("echo");
    ASSERT_TRUE(h) << h.error().display();
    f.deliver("echo", 8, echo("wait"));
    ASSERT_TRUE(wait_until([&] { return f.metrics->service("echo")->handler_invocations_total.load() == 1; }));
    f.deliver("echo", 8, echo("wait"));  // the same call id while the call runs
    const RpcResponse dup = f.reply_to(8);
    EXPECT_EQ(dup.status, RpcStatus(RpcStatus::Kind::Internal));
    EXPECT_EQ(dup.body.view(), "duplicate REQUEST for already-in-flight call_id");

    f.handler->gate->release.notify_one();
    std::optional<testing::Sent> answer;
    ASSERT_TRUE(wait_until([&] {
        for (auto& s : f.transport->of_call(8, 17))
            if (s.response.status == RpcStatus(RpcStatus::Kind::Ok)) answer = s;
        return answer.has_value();
    }));
    EXPECT_EQ(answer->response.body.view(), "wait");
    EXPECT_EQ(answer->node, kPeer) << "the running call answered on its remembered route";
    EXPECT_EQ(f.transport->of_call(8, 17).size(), 2u);
    EXPECT_EQ(f.metrics->service("echo")->handler_invocations_total.load(), 1u) << "the duplicate ran nothing";
}

TEST(ServeRpc, SameOrgServiceRefusesACallerWithoutAProvenIdentity) {
    Fixture f;
    f.announce({{{"zrpc:vault"}, {}, false}});
    auto h = f.serve("vault", ServiceAdmissionMode::same_org());
    ASSERT_TRUE(h);
    EXPECT_EQ(f.services->with_access(mesh::ServiceAccess::SameOrg), std::vector<std::string>{"vault"});
    RpcRequest r = echo("ping");
    r.service = "vault";
    f.deliver("vault", 1, r);
    const RpcResponse refused = f.reply_to(1);
    EXPECT_EQ(refused.status, RpcStatus(RpcStatus::Kind::AdmissionRefused));
    EXPECT_EQ(refused.body.view(), std::string_view("\x02", 1)) << "code 29: bucket 2";
    EXPECT_EQ(f.limiter->tokens(kPeer, std::chrono::steady_clock::now()), 4u) << "code 29 is not charged";
    EXPECT_EQ(f.transport->for_call(1)->node, kPeer);

    // Not announced by this node: bucket 0.
    f.announce({});
    f.deliver("vault", 2, r);
    EXPECT_EQ(f.reply_to(2).body.view(), std::string_view("\x00", 1));
}

TEST(ServeRpc, RegistrationErrorsAndRelease) {
    Fixture f;
    ServiceAdmissionMode bad;
    bad.tag = ServiceAdmissionMode::Tag::Protected;  // with PublicAuthenticated
    auto refused = f.serve("echo", bad);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(),
              "invalid protected registration: protected registration requires an org-protected admission mode, not "
              "PublicAuthenticated");
    EXPECT_TRUE(f.services->with_access(mesh::ServiceAccess::Public).empty()) << "nothing advertised";
    EXPECT_FALSE(f.index->serves(wire::channel_hash("echo.requests")));

    auto too_long = f.serve(std::string(231, 'x'));
    ASSERT_FALSE(too_long);
    EXPECT_EQ(too_long.error().display(), "invalid service name: " + std::string(231, 'x'))
        << "its replies could never be addressed";

    auto first = f.serve("echo");
    ASSERT_TRUE(first);
    auto second = f.serve("echo");
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().display(), "already serving service `echo` on this node");

    first->release();
    EXPECT_FALSE(f.index->serves(wire::channel_hash("echo.requests")));
    EXPECT_TRUE(f.services->with_access(mesh::ServiceAccess::Public).empty());
    EXPECT_TRUE(wait_until([&] { return first->request_loop().is_finished(); }));
    EXPECT_TRUE(f.serve("echo")) << "the name is free again";
}

TEST(ServeRpc, UnservedRequestIsAnsweredWithStatusOne) {
    Fixture f;
    rt::Semaphore permits(1);
    auto permit = permits.try_acquire(1);
    ASSERT_TRUE(permit);
    mesh::UnservedRequest req{"nope", 11, kPeer, 0x99, std::move(*permit)};
    f.runtime->block_on(reply_service_not_served(f.view, f.transport, std::move(req)));
    const RpcResponse r = f.reply_to(11);
    EXPECT_EQ(r.status, RpcStatus(RpcStatus::Kind::UnknownService));
    EXPECT_EQ(r.body.view(), "no zrpc service nope is served on this node");
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(peer_origin_hash()));
    EXPECT_EQ(f.transport->for_call(11)->channel_hash, wire::channel_hash(std::string("nope.replies.") + hex))
        << "addressed by the sender's entity, not the packet's origin";
    EXPECT_EQ(permits.available_permits(), 1u) << "the permit is back once the answer is sent";
}

// ---- server streaming ----

using testing::TicksHandler;

rt::Task<Result<RpcServeHandle, RpcServeError>> serve_streaming_on(RpcServeNode node, std::string service,
                                                                   std::shared_ptr<StreamHandler> h) {
    co_return serve_rpc_streaming(std::move(node), service, std::move(h), ServiceAdmissionMode::open());
}

struct StreamFixture : Fixture {
    std::shared_ptr<TicksHandler> ticks = std::make_shared<TicksHandler>();
    Result<RpcServeHandle, RpcServeError> serve_ticks() {
        return runtime->block_on(serve_streaming_on(node(), "ticks", ticks));
    }
    void control(std::uint8_t kind, std::uint64_t call_id, std::optional<std::uint32_t> credit = std::nullopt) {
        std::vector<std::uint8_t> f(credit ? 36 : 32, 0);
        f[0] = kind;
        store_le<std::uint64_t>(f.data() + 4, peer_origin_hash());
        store_le<std::uint64_t>(f.data() + 12, call_id);
        const std::uint64_t hash = wire::channel_hash("ticks.requests");
        store_le<std::uint64_t>(f.data() + 24, hash);
        if (credit) {
            f[32] = static_cast<std::uint8_t>(*credit >> 24);
            f[33] = static_cast<std::uint8_t>(*credit >> 16);
            f[34] = static_cast<std::uint8_t>(*credit >> 8);
            f[35] = static_cast<std::uint8_t>(*credit);
        }
        deliver_frame(Bytes::from_vector(std::move(f)), hash);
    }
    // Every frame sent for `call_id`, each a RESPONSE.
    std::vector<RpcResponse> of_call(std::uint64_t call_id) {
        std::vector<RpcResponse> out;
        for (auto& s : transport->all_of_call(call_id)) {
            EXPECT_EQ(s.kind, 17);
            out.push_back(s.response);
        }
        return out;
    }
    std::optional<RpcResponse> terminal_of(std::uint64_t call_id) {
        for (auto& r : of_call(call_id))
            if (is_terminal(r)) return r;
        return std::nullopt;
    }
};

RpcRequest ticks_request(std::string_view body, RpcHeaders headers = {}) {
    RpcRequest r;
    r.service = "ticks";
    r.body = Bytes::copy_from(body);
    r.headers = std::move(headers);
    return r;  // no flags: the service gives it the streaming flag
}

TEST(ServeRpcStreaming, ChunksUnderAWindowFedByGrants) {
    StreamFixture f;
    f.announce({{{"zrpc:ticks"}, {}, false}});
    auto h = f.serve_ticks();
    ASSERT_TRUE(h) << h.error().display();
    constexpr int kChunks = 400;
    f.deliver("ticks", 1, ticks_request(std::to_string(kChunks), {{"zrpc-stream-window-initial", "4"}}));
    std::size_t granted = 4;
    while (granted < kChunks) {
        // Never more chunks than credit: wait until the window is spent.
        ASSERT_TRUE(wait_until([&] { return f.of_call(1).size() >= granted; })) << granted;
        EXPECT_EQ(f.of_call(1).size(), granted);
        f.control(20, 1, 4);
        granted += 4;
    }
    ASSERT_TRUE(wait_until([&] { return f.terminal_of(1).has_value(); }));
    const auto all = f.of_call(1);
    ASSERT_EQ(all.size(), static_cast<std::size_t>(kChunks) + 1);
    for (int i = 0; i < kChunks; ++i) {
        ASSERT_EQ(all[i].headers.at(0).value, "continue");
        ASSERT_EQ(all[i].body.view(), std::to_string(i)) << "in order";
    }
    EXPECT_EQ(all.back().headers.at(0).value, "end");
    EXPECT_EQ(f.metrics->service("ticks")->streaming_chunks_emitted_total.load(), static_cast<std::uint64_t>(kChunks));
}

TEST(ServeRpcStreaming, ADuplicateRequestIsRefusedAndLeavesTheRunningCallsReplyRoute) {
    // Without the remembered route a chunk or last response is published on
    // the caller's reply channel (recorded with node 0), not sent to kPeer.
    StreamFixture f;
    f.announce({{{"zrpc:ticks"}, {}, false}});
    auto h = f.serve_ticks();
    ASSERT_TRUE(h);
    f.deliver("ticks", 3, ticks_request("forever"));
    ASSERT_TRUE(wait_until([&] { return f.of_call(3).size() >= 2; }));
    f.deliver("ticks", 3, ticks_request("forever"));  // the same call id while the stream runs
    auto refusal_at = [&]() -> std::optional<std::size_t> {
        const auto all = f.transport->all_of_call(3);
        for (std::size_t i = 0; i < all.size(); ++i)
            if (all[i].response.status == RpcStatus(RpcStatus::Kind::Internal)) return i;
        return std::nullopt;
    };
    ASSERT_TRUE(wait_until([&] { return refusal_at().has_value(); }));
    const std::size_t at = *refusal_at();
    EXPECT_EQ(f.transport->all_of_call(3)[at].response.body.view(), "duplicate REQUEST for already-in-flight call_id");
    ASSERT_TRUE(wait_until([&] { return f.of_call(3).size() >= at + 3; })) << "the stream goes on";
    f.control(18, 3);  // CANCEL
    auto cancelled = [&] {
        for (auto& r : f.of_call(3))
            if (r.status == RpcStatus(RpcStatus::Kind::Cancelled)) return true;
        return false;
    };
    ASSERT_TRUE(wait_until(cancelled));
    const auto all = f.transport->all_of_call(3);
    for (std::size_t i = 0; i < all.size(); ++i)
        EXPECT_EQ(all[i].node, kPeer) << "frame " << i << " of " << all.size() << ", the refusal at " << at;
    EXPECT_EQ(f.metrics->service("ticks")->handler_invocations_total.load(), 1u) << "the duplicate ran nothing";
}

TEST(ServeRpcStreaming, CancelAndReleaseEndCallsWithStatusFive) {
    StreamFixture f;
    f.announce({{{"zrpc:ticks"}, {}, false}});
    auto h = f.serve_ticks();
    ASSERT_TRUE(h);
    f.deliver("ticks", 1, ticks_request("forever"));
    ASSERT_TRUE(wait_until([&] { return f.of_call(1).size() >= 2; }));
    f.control(18, 1);  // CANCEL
    ASSERT_TRUE(wait_until([&] { return f.terminal_of(1).has_value(); }));
    EXPECT_EQ(f.terminal_of(1)->status, RpcStatus(RpcStatus::Kind::Cancelled));

    f.deliver("ticks", 2, ticks_request("forever", {{"zrpc-stream-window-initial", "1"}}));
    ASSERT_TRUE(wait_until([&] { return f.of_call(2).size() >= 1; }));
    h->release();  // mid-stream, the pump waiting for credit
    ASSERT_TRUE(wait_until([&] { return f.terminal_of(2).has_value(); }));
    EXPECT_EQ(f.terminal_of(2)->status, RpcStatus(RpcStatus::Kind::Cancelled));
    EXPECT_EQ(f.terminal_of(2)->body.view(), "server observed CANCEL during streaming handler execution");
    EXPECT_TRUE(wait_until([&] { return h->request_loop().is_finished(); }));
    EXPECT_TRUE(f.serve_ticks()) << "serving ticks again succeeds";
}

}  // namespace serve_rpc_test
}  // namespace zor::rpc
