// Serving on real nodes over real UDP on 127.0.0.1: B seals zrpc frames on
// its session with A and sends them; A's receive path delivers a request for
// "echo" to the served service and answers a request for "nope", which
// nothing serves, with status 1, leaving the packet's other events alone.
// Replies are captured where they leave A (the transport the layer owning
// channel publishing supplies).
#include "rpc/attach.h"

#include "base/endian.h"
#include "identity/entity.h"
#include "mesh/announce/announce_state.h"
#include "mesh/node.h"
#include "mesh/node_core.h"
#include "mesh/peer_table.h"
#include "mesh/rpc_state.h"
#include "mesh/transport.h"
#include "net/peer_session.h"
#include "net/session/session_socket.h"
#include "net/udp_transport.h"
#include "rpc/serve/service_names.h"
#include "rt/join.h"
#include "rt/runtime.h"
#include "support/wait.h"
#include "wire/channel_key.h"

#include <gtest/gtest.h>

#include <mutex>

namespace zor::rpc {
namespace {

using zor::testing::wait_until;

struct Captured {
    std::uint64_t node;
    std::uint64_t call_id;
    RpcResponse response;
};

struct CapturingTransport : ReplyTransport {
    std::mutex mu;
    std::vector<Captured> sent;
    rt::Task<Result<DirectOutcome, bus::AdapterError>> send_direct(std::uint64_t node, std::uint64_t, Bytes frame,
                                                                   std::optional<std::uint64_t>) override {
        Captured c{node, load_le<std::uint64_t>(frame.data() + 12), {}};
        if (auto r = RpcResponse::decode(frame.slice(32))) c.response = std::move(*r);
        std::lock_guard lk(mu);
        sent.push_back(std::move(c));
        co_return DirectOutcome::Sent;
    }
    // Published on the caller's reply channel: recorded with node 0.
    rt::Task<Result<void, bus::AdapterError>> publish(std::string, Bytes frame) override {
        Captured c{0, load_le<std::uint64_t>(frame.data() + 12), {}};
        if (auto r = RpcResponse::decode(frame.slice(32))) c.response = std::move(*r);
        std::lock_guard lk(mu);
        sent.push_back(std::move(c));
        co_return Result<void, bus::AdapterError>{};
    }
    std::optional<std::uint64_t> node_of_origin(std::uint64_t) const override { return std::nullopt; }
    std::optional<Captured> for_call(std::uint64_t id) {
        std::lock_guard lk(mu);
        for (auto& c : sent)
            if (c.call_id == id) return c;
        return std::nullopt;
    }
};

struct Echo : UnaryHandler {
    static rt::Task<UnaryHandlerResult> run(UnaryCall call) {
        RpcResponse r;
        r.body = call.request.body;
        co_return r;
    }
    rt::Task<UnaryHandlerResult> call(UnaryCall c) override { return run(std::move(c)); }
};

rt::Task<Result<RpcServeHandle, RpcServeError>> serve_echo(RpcServeNode node) {
    co_return serve_rpc(std::move(node), "echo", std::make_shared<Echo>(), ServiceAdmissionMode::open());
}

Bytes request_frame(std::string_view service, std::uint64_t origin, std::uint64_t call_id) {
    RpcRequest r;
    r.service = std::string(service);
    r.body = Bytes::copy_from(std::string_view("ping"));
    BytesMut body;
    EXPECT_TRUE(RpcRequest::encode(r, body));
    RpcFrameHeader h;
    h.kind = 16;
    h.origin = origin;
    h.call_id = call_id;
    h.channel_hash = wire::channel_hash(request_channel_name(service));
    return build_rpc_frame(h, body.freeze().span());
}

struct NodeRoad : ::testing::Test {
    std::shared_ptr<rt::Runtime> rt = rt::Runtime::create(rt::RuntimeOptions{.worker_threads = 2});
    std::shared_ptr<mesh::MeshNode> a, b;

    static mesh::MeshNodeConfig config() {
        std::array<std::uint8_t, 32> psk;
        psk.fill(0x42);
        auto cfg = mesh::MeshNodeConfig::make(SocketAddr::v4({127, 0, 0, 1}, 0), psk);
        cfg.timings.task_join_bound = Duration::from_millis(50);
        cfg.timings.task_abort_join_bound = Duration::from_millis(500);
        return cfg;
    }
    void SetUp() override {
        auto make = [&] {
            auto r = rt->block_on(mesh::MeshNode::create(identity::EntityKeypair::generate(), config()));
            EXPECT_TRUE(r) << r.error().display();
            return r ? *r : nullptr;
        };
        a = make();
        b = make();
        ASSERT_TRUE(a && b);
        auto accepted = rt->spawn(a->accept(b->node_id()));
        auto connected = rt->block_on(b->connect(a->local_addr(), a->core()->static_keys.public_key, a->node_id()));
        ASSERT_TRUE(connected) << connected.error().display();
        ASSERT_TRUE(rt->block_on(accepted.join()).has_value());
        ASSERT_TRUE(a->start());
        ASSERT_TRUE(b->start());
    }
    void TearDown() override {
        if (a) rt->block_on(a->shutdown());
        if (b) rt->block_on(b->shutdown());
    }
    // B seals `events` on its session with A, under `hint`, and sends them.
    void send_from_b(std::vector<Bytes> events, std::uint16_t hint, std::uint64_t sequence) {
        auto session = b->peers()->session_of(a->node_id());
        ASSERT_TRUE(session);
        auto builder = session->pool().acquire();
        builder->set_channel_hint(hint);
        builder->set_aux_id(b->core()->identity.origin_hash());
        auto packet = builder->build(0, sequence, events, 0);
        ASSERT_TRUE(packet);
        auto sent = b->transport()->socket->transport()->try_send_raw(*packet, a->local_addr());
        ASSERT_TRUE(sent && *sent);
    }
};

TEST_F(NodeRoad, ServedRequestsAreAnsweredAndUnservedOnesGetStatusOne) {
    auto transport = std::make_shared<CapturingTransport>();
    auto parts = attach(*a, transport);
    auto h = rt->block_on(serve_echo(serve_node(*a, *parts)));
    ASSERT_TRUE(h) << h.error().display();
    // A's own announcement carries "zrpc:echo" once it announces again.
    ASSERT_TRUE(rt->block_on(a->reannounce_capabilities(Duration::from_secs(300))));

    const std::uint64_t b_origin = b->core()->identity.origin_hash();
    const std::uint16_t echo_hint = static_cast<std::uint16_t>(wire::channel_hash("echo.requests"));
    send_from_b({request_frame("echo", b_origin, 1)}, echo_hint, 0);
    ASSERT_TRUE(wait_until([&] { return transport->for_call(1).has_value(); }));
    auto echoed = transport->for_call(1);
    EXPECT_EQ(echoed->response.status, RpcStatus(RpcStatus::Kind::Ok));
    EXPECT_EQ(echoed->response.body.view(), "ping");

    // "nope" is served nowhere: answered at once, the other event delivered.
    const std::uint16_t nope_hint = static_cast<std::uint16_t>(wire::channel_hash("nope.requests"));
    send_from_b({request_frame("nope", b_origin, 2), Bytes::copy_from(std::string_view("x"))}, nope_hint, 1);
    ASSERT_TRUE(wait_until([&] { return transport->for_call(2).has_value(); }));
    auto refused = transport->for_call(2);
    EXPECT_EQ(refused->response.status, RpcStatus(RpcStatus::Kind::UnknownService));
    EXPECT_EQ(refused->response.body.view(), "no zrpc service nope is served on this node");
    EXPECT_EQ(refused->node, b->node_id());
    std::vector<std::string> delivered;
    EXPECT_TRUE(wait_until([&] {
        if (auto page = a->poll_shard(0, 10))
            for (auto& e : page->events) delivered.emplace_back(e.raw.view());
        return !delivered.empty();
    }));
    EXPECT_EQ(delivered, std::vector<std::string>{"x"}) << "only the request was taken out";
    EXPECT_TRUE(wait_until([&] { return a->rpc()->unserved_replies->available_permits() == 64; }));
}

}  // namespace
}  // namespace zor::rpc
