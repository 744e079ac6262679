// The caller's client-streaming and duplex calls against the served
// services in one process: every frame the caller publishes is delivered
// to the service's request channel, every reply and grant the service sends
// is routed back through the caller's reply router. The same frames cross
// the network between two nodes (the served client stream on real nodes over
// UDP is node_road_test's).
#include "rpc/client/client_state.h"
#include "rpc/client/client_stream.h"
#include "rpc/client/duplex.h"
#include "rpc/serve/serve_uploads.h"

#include "rpc/attach.h"
#include "node_road.h"

#include "base/endian.h"
#include "identity/entity.h"
#include "mesh/cancel_table.h"
#include "mesh/dispatch/channel_index.h"
#include "mesh/node.h"
#include "mesh/node_core.h"
#include "mesh/peer_table.h"
#include "mesh/transport.h"
#include "net/peer_session.h"
#include "net/session/session_socket.h"
#include "net/udp_transport.h"
#include "rpc/serve/service_names.h"
#include "rt/join.h"
#include "rt/runtime.h"
#include "rt/time.h"
#include "support/wait.h"
#include "wire/channel_key.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>

namespace zor::rpc {
namespace upload_roads_test {

using zor::testing::wait_until;

constexpr std::uint64_t kCaller = 0x11;        // the caller's node id
constexpr std::uint64_t kCallerOrigin = 0x2a;  // the caller's origin hash
constexpr std::uint64_t kServer = 0xB0B;       // the serving node's id
constexpr std::uint64_t kServerOrigin = 0x99;
constexpr std::uint64_t kSession = 7;

struct ServerView : ServeNodeView {
    std::vector<OwnAnnouncement> own;
    std::uint64_t own_node_id() const override { return kServer; }
    std::uint64_t local_origin() const override { return kServerOrigin; }
    std::vector<OwnAnnouncement> own_announcements() const override { return own; }
    // The caller is not a pinned peer: it is delivered as sender 0.
    std::optional<EntityBytes> peer_entity(std::uint64_t) const override { return std::nullopt; }
};

// Counts every frame by kind in each direction.
struct Wire {
    std::mutex mu;
    std::map<std::uint8_t, int> to_server, to_caller;
    int count(std::map<std::uint8_t, int>& m, std::uint8_t kind) {
        std::lock_guard lk(mu);
        return m[kind];
    }
};

// The service's side of the wire: replies and grants go to the caller.
struct ToCaller : ReplyTransport {
    std::shared_ptr<RpcClientState> caller;
    std::shared_ptr<Wire> wire;
    void deliver(const Bytes& frame) {
        {
            std::lock_guard lk(wire->mu);
            ++wire->to_caller[frame[0]];
        }
        caller->router().route(InboundRpcFrame{frame, kSession, kServerOrigin, kServer});
    }
    rt::Task<Result<DirectOutcome, bus::AdapterError>> send_direct(std::uint64_t, std::uint64_t, Bytes frame,
                                                                   std::optional<std::uint64_t>) override {
        deliver(frame);
        co_return DirectOutcome::Sent;
    }
    rt::Task<Result<void, bus::AdapterError>> publish(std::string, Bytes frame) override {
        deliver(frame);
        co_return Result<void, bus::AdapterError>{};
    }
    std::optional<std::uint64_t> node_of_origin(std::uint64_t) const override { return std::nullopt; }
};

// The caller's side of the wire: its REQUESTs, chunks, grants and CANCELs
// go to the service's request channel.
struct ToServer : CallNodeOps {
    std::shared_ptr<mesh::ChannelHandlerIndex> index;
    std::shared_ptr<Wire> wire;
    void deliver(const Bytes& frame) {
        {
            std::lock_guard lk(wire->mu);
            ++wire->to_server[frame[0]];
        }
        const std::uint64_t hash = load_le<std::uint64_t>(frame.data() + 24);
        auto regs = index->lookup(mesh::ChannelHandlerIndex::hint_of(hash));
        if (!regs) return;
        for (auto& reg : *regs)
            if (reg.channel_hash == hash)
                reg.handler->on_channel_event(mesh::ChannelEvent{frame, kSession, hash, kCallerOrigin, 0});
    }
    std::uint64_t session_generation(std::uint64_t) override { return 1; }
    rt::Task<Result<mesh::MembershipOutcome, bus::AdapterError>> subscribe(std::uint64_t, wire::ChannelKey) override {
        co_return mesh::MembershipOutcome{true, std::nullopt};
    }
    rt::Task<bool> reannounce() override { co_return true; }
    void index_reply_channel(const wire::ChannelKey&) override {}
    std::optional<std::uint64_t> current_session(std::uint64_t) override { return kSession; }
    bool is_shut_down() override { return false; }
    std::optional<identity::EntityId> pinned_entity(std::uint64_t) override { return std::nullopt; }
    std::optional<std::array<std::uint8_t, 32>> handshake_hash(std::uint64_t) override { return std::nullopt; }
    rt::Task<Result<void, bus::AdapterError>> publish_to_subscriber(std::uint64_t, std::uint64_t, std::uint64_t,
                                                                   Bytes frame) override {
        deliver(frame);
        co_return Result<void, bus::AdapterError>{};
    }
};

using testing::SumHandler;

// Echoes each item upper-cased; stays until the caller's stream ends or
// the call is cancelled.
struct ShoutHandler : DuplexHandler {
    static rt::Task<StreamHandlerResult> run(RequestStream stream, ResponseSink sink) {
        while (auto item = co_await stream.recv()) {
            std::string s(item->view());
            for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            sink.send(Bytes::from_string(std::move(s)));
        }
        co_return StreamComplete{};
    }
    rt::Task<StreamHandlerResult> call(UploadCallInfo, RequestStream s, ResponseSink k) override {
        return run(std::move(s), std::move(k));
    }
};

template <class H>
rt::Task<Result<RpcServeHandle, RpcServeError>> serve_on(RpcServeNode node, std::string service, std::shared_ptr<H> h) {
    if constexpr (std::is_base_of_v<ClientStreamHandler, H>) {
        co_return serve_rpc_client_stream(std::move(node), service, std::move(h), ServiceAdmissionMode::open());
    } else {
        co_return serve_rpc_duplex(std::move(node), service, std::move(h), ServiceAdmissionMode::open());
    }
}

struct Road {
    std::shared_ptr<rt::Runtime> runtime = rt::Runtime::create({.worker_threads = 2});
    std::shared_ptr<Wire> wire = std::make_shared<Wire>();
    std::shared_ptr<RpcClientState> caller =
        std::make_shared<RpcClientState>(kCaller, kCallerOrigin, std::make_shared<mesh::CancelTable>());
    std::shared_ptr<ToServer> to_server = std::make_shared<ToServer>();
    std::shared_ptr<ToCaller> to_caller = std::make_shared<ToCaller>();
    std::shared_ptr<ServerView> view = std::make_shared<ServerView>();
    std::shared_ptr<mesh::ServedServices> services =
        std::make_shared<mesh::ServedServices>(std::make_shared<mesh::RegistryChange>());
    RpcServeHandle handle;

    template <class H>
    explicit Road(std::string service, std::shared_ptr<H> handler) {
        to_server->index = std::make_shared<mesh::ChannelHandlerIndex>(4);
        to_server->wire = wire;
        to_caller->caller = caller;
        to_caller->wire = wire;
        view->own = {{{"zrpc:" + service}, {}, false}};
        // CANCELs and REQUEST_GRANTs leave through the caller's frame sender.
        caller->set_frame_sender([ts = to_server](std::uint64_t, std::uint64_t, std::uint64_t, Bytes f) {
            ts->deliver(f);
        });
        RpcServeNode n;
        n.channel_index = to_server->index;
        n.services = services;
        n.view = view;
        n.transport = to_caller;
        n.metrics = std::make_shared<RpcMetricsRegistry>();
        n.org.state = std::make_shared<mesh::RpcServerState>();
        auto served = runtime->block_on(serve_on(n, service, std::move(handler)));
        EXPECT_TRUE(served);
        if (served) handle = std::move(*served);
    }
};

TEST(UploadRoads, ClientStreamWithWindowOneCompletesThroughGrants) {
    Road road("sum", std::make_shared<SumHandler>());
    RpcCallOptions opts;
    opts.request_window_initial = 1;
    auto call = road.runtime->block_on(call_client_stream(road.caller, road.to_server, kServer, "sum", opts));
    ASSERT_TRUE(call) << call.error().display();
    for (int i = 1; i <= 100; ++i) {
        auto sent = road.runtime->block_on(
            rt::timeout(std::chrono::seconds(20), call->send(Bytes::from_string(std::to_string(i)))));
        ASSERT_TRUE(sent) << "send " << i << " waited for a grant that never came";
        ASSERT_TRUE(*sent) << sent->error().display();
    }
    auto done = road.runtime->block_on(call->finish());
    ASSERT_TRUE(done) << done.error().display();
    EXPECT_EQ(done->body.view(), "5050");
    EXPECT_EQ(road.wire->count(road.wire->to_server, 21), 100);  // 99 chunks and the REQUEST_END
    EXPECT_GE(road.wire->count(road.wire->to_caller, 22), 99);  // at least a grant per chunk sent after the first
    EXPECT_EQ(road.wire->count(road.wire->to_server, 18), 0);   // the terminal arrived: no CANCEL
}

TEST(UploadRoads, FinishWithoutSendIsOneRequestAndAnswered) {
    Road road("sum", std::make_shared<SumHandler>());
    auto call = road.runtime->block_on(call_client_stream(road.caller, road.to_server, kServer, "sum", {}));
    ASSERT_TRUE(call);
    auto done = road.runtime->block_on(call->finish());
    ASSERT_TRUE(done) << done.error().display();
    EXPECT_EQ(done->body.view(), "0");
    EXPECT_EQ(road.wire->count(road.wire->to_server, 16), 1);
    EXPECT_EQ(road.wire->count(road.wire->to_server, 21), 0);
}

TEST(UploadRoads, DroppingAClientStreamAfterASendCancelsItOnTheServer) {
    Road road("sum", std::make_shared<SumHandler>());
    {
        auto call = road.runtime->block_on(call_client_stream(road.caller, road.to_server, kServer, "sum", {}));
        ASSERT_TRUE(call);
        ASSERT_TRUE(road.runtime->block_on(call->send(Bytes::from_string("1"))));
    }
    EXPECT_EQ(road.wire->count(road.wire->to_server, 18), 1);
    // The server answers the cancelled call with status 5; the caller has
    // already let go of it.
    EXPECT_TRUE(wait_until([&] { return road.wire->count(road.wire->to_caller, 17) == 1; }));
}

TEST(UploadRoads, DuplexEchoesBothWaysWithAStreamWindow) {
    Road road("shout", std::make_shared<ShoutHandler>());
    RpcCallOptions opts;
    opts.stream_window_initial = 4;
    opts.request_window_initial = 2;
    auto call = road.runtime->block_on(call_duplex(road.caller, road.to_server, kServer, "shout", opts));
    ASSERT_TRUE(call) << call.error().display();
    for (int round = 0; round < 20; ++round) {
        const std::string word = "w" + std::to_string(round);
        ASSERT_TRUE(road.runtime->block_on(call->sink.send(Bytes::from_string(std::string(word)))));
        auto got = road.runtime->block_on(rt::timeout(std::chrono::seconds(20), call->replies.recv()));
        ASSERT_TRUE(got) << "round " << round << " to_server 16/20/21: " << road.wire->count(road.wire->to_server, 16) << "/" << road.wire->count(road.wire->to_server, 20) << "/" << road.wire->count(road.wire->to_server, 21) << " to_caller 17/22: " << road.wire->count(road.wire->to_caller, 17) << "/" << road.wire->count(road.wire->to_caller, 22);
        ASSERT_TRUE(*got) << got->error().display();
        ASSERT_TRUE(got->value());
        EXPECT_EQ(got->value()->view(), "W" + std::to_string(round));
    }
    ASSERT_TRUE(road.runtime->block_on(call->sink.finish_sending()));
    auto end = road.runtime->block_on(call->replies.recv());
    ASSERT_TRUE(end) << end.error().display();
    EXPECT_FALSE(end->has_value());  // the server's end of the stream
    EXPECT_GT(road.wire->count(road.wire->to_server, 20), 0);  // response credit went back
}

}  // namespace upload_roads_test
}  // namespace zor::rpc
