// How calls between real nodes on 127.0.0.1 end when their server goes or
// never answers: B shutting down with a call of every shape in flight (each
// handler held at a gate the test never opens), B falling silent under a
// caller that set no deadline, and a stream reader whose stream never ends
// before the call's deadline.
#include "rpc/call_node.h"

#include "node_road.h"

#include "identity/entity.h"
#include "mesh/channels.h"
#include "mesh/lifecycle.h"
#include "mesh/liveness.h"
#include "mesh/node.h"
#include "mesh/node_core.h"
#include "mesh/session/failure_detector.h"
#include "net/datagram_port.h"
#include "net/udp_transport.h"
#include "rpc/attach.h"
#include "rpc/client/client_stream.h"
#include "rpc/client/duplex.h"
#include "rpc/client/server_stream.h"
#include "rpc/serve/serve_uploads.h"
#include "rpc/serve/service_names.h"
#include "rt/join.h"
#include "rt/runtime.h"
#include "rt/time.h"
#include "support/wait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace zor::rpc {
namespace call_ends_road_test {

using namespace std::chrono_literals;
using testing::pass_gate;
using testing::UploadGate;
using zor::testing::wait_until;

// A node's kernel socket with every datagram it sends counted.
class CountingPort final : public net::DatagramPort {
public:
    explicit CountingPort(std::shared_ptr<net::DatagramPort> inner) : inner_(std::move(inner)) {}
    const SocketAddr& local_addr() const noexcept override { return inner_->local_addr(); }
    std::optional<Result<size_t, IoError>> try_send(std::span<const uint8_t> datagram, const SocketAddr& to) override {
        auto r = inner_->try_send(datagram, to);
        if (r && *r) sent_.fetch_add(1);
        return r;
    }
    std::optional<Result<Received, IoError>> try_recv(std::span<uint8_t> buf) override { return inner_->try_recv(buf); }
    rt::Task<Result<void, IoError>> wait_readable() override { return inner_->wait_readable(); }
    rt::Task<Result<void, IoError>> wait_writable() override { return inner_->wait_writable(); }
    uint32_t recv_buffer_size() const noexcept override { return inner_->recv_buffer_size(); }
    uint32_t send_buffer_size() const noexcept override { return inner_->send_buffer_size(); }
    int native_handle() const noexcept override { return inner_->native_handle(); }
    std::uint64_t sent() const { return sent_.load(); }

private:
    std::shared_ptr<net::DatagramPort> inner_;
    std::atomic<std::uint64_t> sent_{0};
};

// The handlers of B's four services: each marks itself running, queues a
// first chunk where its shape streams, then waits at the gate. `alive`
// counts the handlers whose work has not been released.
struct Hold {
    std::shared_ptr<UploadGate> gate = std::make_shared<UploadGate>();
    std::shared_ptr<std::atomic<int>> alive = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<std::atomic<int>> started = std::make_shared<std::atomic<int>>(0);
};

struct AliveMark {
    std::shared_ptr<std::atomic<int>> alive;
    explicit AliveMark(std::shared_ptr<std::atomic<int>> n) : alive(std::move(n)) { alive->fetch_add(1); }
    AliveMark(const AliveMark&) = delete;
    AliveMark& operator=(const AliveMark&) = delete;
    ~AliveMark() { alive->fetch_sub(1); }
};

rt::Task<void> held(Hold h, std::optional<ResponseSink> sink) {
    AliveMark mark(h.alive);
    if (sink) (void)sink->send(Bytes::from_string("first"));
    h.started->fetch_add(1);
    co_await pass_gate(h.gate);
}

struct HeldUnary : UnaryHandler {
    Hold h;
    static rt::Task<UnaryHandlerResult> run(Hold h) {
        auto waiting = held(h, std::nullopt);
        co_await std::move(waiting);
        co_return RpcResponse{};
    }
    rt::Task<UnaryHandlerResult> call(UnaryCall) override { return run(h); }
};
struct HeldStream : StreamHandler {
    Hold h;
    static rt::Task<StreamHandlerResult> run(Hold h, ResponseSink sink) {
        auto waiting = held(h, std::move(sink));
        co_await std::move(waiting);
        co_return StreamComplete{};
    }
    rt::Task<StreamHandlerResult> call(StreamCall, ResponseSink sink) override { return run(h, std::move(sink)); }
};
struct HeldUpload : ClientStreamHandler {
    Hold h;
    static rt::Task<UnaryHandlerResult> run(Hold h) {
        auto waiting = held(h, std::nullopt);
        co_await std::move(waiting);
        co_return RpcResponse{};
    }
    rt::Task<UnaryHandlerResult> call(UploadCallInfo, RequestStream) override { return run(h); }
};
struct HeldDuplex : DuplexHandler {
    Hold h;
    static rt::Task<StreamHandlerResult> run(Hold h, ResponseSink sink) {
        auto waiting = held(h, std::move(sink));
        co_await std::move(waiting);
        co_return StreamComplete{};
    }
    rt::Task<StreamHandlerResult> call(UploadCallInfo, RequestStream, ResponseSink sink) override {
        return run(h, std::move(sink));
    }
};

// (A shared vector: a task's result must be copyable or a single value.)
using Handles = std::shared_ptr<std::vector<RpcServeHandle>>;
rt::Task<Handles> serve_held(RpcServeNode node, Hold h) {
    auto out = std::make_shared<std::vector<RpcServeHandle>>();
    auto unary = std::make_shared<HeldUnary>();
    auto stream = std::make_shared<HeldStream>();
    auto upload = std::make_shared<HeldUpload>();
    auto duplex = std::make_shared<HeldDuplex>();
    unary->h = stream->h = upload->h = duplex->h = h;
    auto keep = [&](Result<RpcServeHandle, RpcServeError> s) {
        EXPECT_TRUE(s) << s.error().display();
        if (s) out->push_back(std::move(*s));
    };
    keep(serve_rpc(node, "held", unary, ServiceAdmissionMode::open()));
    keep(serve_rpc_streaming(node, "held-stream", stream, ServiceAdmissionMode::open()));
    keep(serve_rpc_client_stream(node, "held-upload", upload, ServiceAdmissionMode::open()));
    keep(serve_rpc_duplex(node, "held-duplex", duplex, ServiceAdmissionMode::open()));
    co_return out;
}

// A node on 127.0.0.1 whose datagrams are counted.
rt::Task<Result<std::shared_ptr<mesh::MeshNode>, bus::AdapterError>> make_counted(mesh::MeshNodeConfig cfg,
                                                                                 std::shared_ptr<CountingPort>* port) {
    auto binding = net::UdpTransport::bind(cfg.bind_addr, cfg.socket_recv_buffer, cfg.socket_send_buffer);
    auto bound = co_await std::move(binding);
    if (!bound) co_return Err(bus::AdapterError::connection(bound.error().display()));
    *port = std::make_shared<CountingPort>((*bound)->port());
    cfg.transport = net::UdpTransport::over(*port);
    auto creating = mesh::MeshNode::create(identity::EntityKeypair::generate(), std::move(cfg));
    co_return co_await std::move(creating);
}

// A calls B; both started. B's datagrams are counted.
struct CallEnds : ::testing::Test {
    std::shared_ptr<rt::Runtime> rt = rt::Runtime::create(rt::RuntimeOptions{.worker_threads = 2});
    std::shared_ptr<mesh::MeshNode> a, b;
    std::shared_ptr<CountingPort> b_port;

    void start(mesh::MeshNodeConfig a_cfg, mesh::MeshNodeConfig b_cfg) {
        auto made_a = rt->block_on(mesh::MeshNode::create(identity::EntityKeypair::generate(), std::move(a_cfg)));
        ASSERT_TRUE(made_a) << made_a.error().display();
        a = *made_a;
        auto made_b = rt->block_on(make_counted(std::move(b_cfg), &b_port));
        ASSERT_TRUE(made_b) << made_b.error().display();
        b = *made_b;
        auto accepted = rt->spawn(b->accept(a->node_id()));
        auto connected = rt->block_on(a->connect(b->local_addr(), b->core()->static_keys.public_key, b->node_id()));
        ASSERT_TRUE(connected) << connected.error().display();
        ASSERT_TRUE(rt->block_on(accepted.join()).has_value());
        ASSERT_TRUE(a->start());
        ASSERT_TRUE(b->start());
    }
    void TearDown() override {
        for (auto* n : {&a, &b})
            if (*n) rt->block_on((*n)->shutdown());
    }

    template <class T>
    Result<T, rt::JoinError> join_within(const rt::JoinHandle<T>& h, std::chrono::seconds limit = 20s) {
        auto r = rt->block_on(rt::timeout(limit, h.join()));
        if (!r) return Err(rt::JoinError{rt::JoinError::Kind::Cancelled, "still waiting after the limit", nullptr});
        return std::move(*r);
    }
};

TEST_F(CallEnds, ShutdownEndsEveryServedCallWithItsOutcomeAndSendsNothingAfter) {
    start(testing::road_config(), testing::road_config());
    Hold hold;
    auto parts = attach(*b);
    auto handles = rt->block_on(serve_held(serve_node(*b, *parts), hold));
    ASSERT_EQ(handles->size(), 4u);

    // One call of each shape, each held by its handler on B.
    auto unary = rt->spawn(dispatch_call(*a, b->node_id(), "held", Bytes::from_string("x"), {}));
    auto stream = rt->block_on(call_streaming(*a, b->node_id(), "held-stream", Bytes::from_string("x"), {}));
    ASSERT_TRUE(stream) << stream.error().display();
    auto first = rt->block_on(stream->next());
    ASSERT_TRUE(first && *first) << "the stream's first chunk";
    auto upload = rt->block_on(call_client_streaming(*a, b->node_id(), "held-upload", {}));
    ASSERT_TRUE(upload) << upload.error().display();
    ASSERT_TRUE(rt->block_on(upload->send(Bytes::from_string("1"))));
    auto duplex = rt->block_on(call_duplex(*a, b->node_id(), "held-duplex", {}));
    ASSERT_TRUE(duplex) << duplex.error().display();
    ASSERT_TRUE(rt->block_on(duplex->sink.send(Bytes::from_string("1"))));
    auto duplex_first = rt->block_on(duplex->replies.recv());
    ASSERT_TRUE(duplex_first && *duplex_first) << "the duplex call's first chunk";
    ASSERT_TRUE(wait_until([&] { return hold.started->load() == 4; }));

    auto stream_end = rt->spawn(stream->next());
    auto upload_end = rt->spawn(upload->finish());
    auto duplex_end = rt->spawn(duplex->replies.recv());

    // The gate stays shut: a shutdown that waited for the handlers would
    // never return.
    ASSERT_TRUE(rt->block_on(rt::timeout(20s, b->shutdown())));
    const std::uint64_t sent_by_then = b_port->sent();
    EXPECT_EQ(hold.alive->load(), 0) << "every handler's work is released before the shutdown returns";

    auto u = join_within(unary);
    ASSERT_TRUE(u) << u.error().text;
    ASSERT_FALSE(*u);
    EXPECT_EQ(u->error().kind, RpcCallError::Kind::ServerError);
    EXPECT_EQ(u->error().status, 5u) << u->error().display();
    auto s = join_within(stream_end);
    ASSERT_TRUE(s) << s.error().text;
    ASSERT_FALSE(*s);
    EXPECT_EQ(s->error().display(), "call ended: the server shut down");
    auto c = join_within(upload_end);
    ASSERT_TRUE(c) << c.error().text;
    ASSERT_FALSE(*c);
    EXPECT_EQ(c->error().display(), "call ended: the server shut down");
    auto d = join_within(duplex_end);
    ASSERT_TRUE(d) << d.error().text;
    ASSERT_FALSE(*d);
    EXPECT_EQ(d->error().display(), "call ended: the server shut down");
    EXPECT_EQ(d->error().kind, RpcCallError::Kind::Cancelled) << "the status on the wire stays that of a cancel";

    // Whatever a handler would still do once let through, nothing leaves B.
    for (int i = 0; i < 8; ++i) hold.gate->open.add_permits(1);
    EXPECT_FALSE(wait_until([&] { return b_port->sent() > sent_by_then; }, 500ms))
        << "B sent " << b_port->sent() - sent_by_then << " datagram(s) after its shutdown returned";
}

// B knows the channels of "unheard" (so A's reply channel may be
// subscribed there) but serves nothing and answers no request: A's calls
// stay open until something on A's side ends them.
void bind_unheard(const mesh::MeshNode& node) {
    ASSERT_TRUE(node.channels() && node.channels()->config_registry_installed.load());
    ASSERT_TRUE(bind_service_channels(*node.channels()->channel_configs, "unheard"));
}

// Short heartbeats on both sides, so A declares a silent B failed in well
// under a second.
mesh::MeshNodeConfig quick_detection() {
    auto cfg = testing::road_config();
    cfg.heartbeat_interval = Duration::from_millis(200);
    return cfg;
}

TEST_F(CallEnds, CallsWithoutADeadlineEndWhenTheirTargetIsDeclaredFailed) {
    start(quick_detection(), quick_detection());
    bind_unheard(*b);
    auto unary = rt->spawn(dispatch_call(*a, b->node_id(), "unheard", Bytes::from_string("x"), {}));
    auto stream = rt->block_on(call_streaming(*a, b->node_id(), "unheard", Bytes::from_string("x"), {}));
    ASSERT_TRUE(stream) << stream.error().display();
    auto upload = rt->block_on(call_client_streaming(*a, b->node_id(), "unheard", {}));
    ASSERT_TRUE(upload) << upload.error().display();
    ASSERT_TRUE(rt->block_on(upload->send(Bytes::from_string("1"))));
    auto duplex = rt->block_on(call_duplex(*a, b->node_id(), "unheard", {}));
    ASSERT_TRUE(duplex) << duplex.error().display();
    ASSERT_TRUE(rt->block_on(duplex->sink.send(Bytes::from_string("1"))));
    auto stream_end = rt->spawn(stream->next());
    auto upload_end = rt->spawn(upload->finish());
    auto duplex_end = rt->spawn(duplex->replies.recv());

    // B stops and says nothing: A keeps its session (eviction is 900 s
    // away) and learns only through its failure detector.
    rt->block_on(b->shutdown());

    auto failed = [&] {
        auto e = a->liveness()->detector->entry(b->node_id());
        return e && e->state == mesh::PeerState::failed;
    };
    auto u = join_within(unary);
    ASSERT_TRUE(u) << u.error().text;
    ASSERT_FALSE(*u);
    EXPECT_EQ(u->error().kind, RpcCallError::Kind::Transport) << u->error().display();
    EXPECT_TRUE(failed()) << "the call ended with its target's failure, not before";
    auto s = join_within(stream_end);
    ASSERT_TRUE(s) << s.error().text;
    ASSERT_FALSE(*s) << "a stream whose target failed must not end cleanly";
    EXPECT_EQ(s->error().kind, RpcCallError::Kind::Transport) << s->error().display();
    auto c = join_within(upload_end);
    ASSERT_TRUE(c) << c.error().text;
    ASSERT_FALSE(*c);
    EXPECT_EQ(c->error().kind, RpcCallError::Kind::Transport) << c->error().display();
    auto d = join_within(duplex_end);
    ASSERT_TRUE(d) << d.error().text;
    ASSERT_FALSE(*d) << "a stream whose target failed must not end cleanly";
    EXPECT_EQ(d->error().kind, RpcCallError::Kind::Transport) << d->error().display();

    // A call made while the target is held failed ends the same way.
    auto late = join_within(rt->spawn(dispatch_call(*a, b->node_id(), "unheard", Bytes::from_string("x"), {})));
    ASSERT_TRUE(late) << late.error().text;
    ASSERT_FALSE(*late);
    EXPECT_EQ(late->error().kind, RpcCallError::Kind::Transport) << late->error().display();
}

TEST_F(CallEnds, AStreamReaderEndsAtTheCallDeadlineWhenTheStreamNeverEnds) {
    // B never answers: no chunk and no end frame reach A. Each reader's
    // next read must end with the call's deadline, whatever the server does.
    start(testing::road_config(), testing::road_config());
    bind_unheard(*b);
    RpcCallOptions o;
    o.deadline = std::chrono::steady_clock::now() + 300ms;
    auto stream = rt->block_on(call_streaming(*a, b->node_id(), "unheard", Bytes::from_string("x"), o));
    ASSERT_TRUE(stream) << stream.error().display();
    auto duplex = rt->block_on(call_duplex(*a, b->node_id(), "unheard", o));
    ASSERT_TRUE(duplex) << duplex.error().display();
    ASSERT_TRUE(rt->block_on(duplex->sink.send(Bytes::from_string("1"))));

    auto s = join_within(rt->spawn(stream->next()));
    ASSERT_TRUE(s) << s.error().text;
    ASSERT_FALSE(*s);
    EXPECT_EQ(s->error().kind, RpcCallError::Kind::Timeout) << s->error().display();
    auto d = join_within(rt->spawn(duplex->replies.recv()));
    ASSERT_TRUE(d) << d.error().text;
    ASSERT_FALSE(*d);
    EXPECT_EQ(d->error().kind, RpcCallError::Kind::Timeout) << d->error().display();
    // The failure is reported once; the stream has ended after it.
    auto after = rt->block_on(stream->next());
    ASSERT_TRUE(after);
    EXPECT_FALSE(*after);
}

}  // namespace call_ends_road_test
}  // namespace zor::rpc

namespace zor::rpc {
namespace call_ends_road_test {

// A server stream of 200,000 chunks whose reader takes nothing for 3 s,
// then reads: every chunk arrives once, in order, then the end; with a
// window (grants) and without one (the caller's buffer holds its server
// back through the stream's credit once the reader is far behind, instead
// of overrunning the call).
struct PausedStream {
    const char* name;
    std::optional<std::uint32_t> window;
    friend void PrintTo(const PausedStream& p, std::ostream* os) { *os << p.name; }
};

class PausedStreamRoad : public CallEnds, public ::testing::WithParamInterface<PausedStream> {};

rt::Task<Result<RpcServeHandle, RpcServeError>> serve_ticks(RpcServeNode node) {
    co_return serve_rpc_streaming(std::move(node), "ticks", std::make_shared<testing::TicksHandler>(),
                                  ServiceAdmissionMode::open());
}

TEST_P(PausedStreamRoad, EveryChunkArrivesOnceInOrderAfterThePause) {
    start(testing::road_config(), testing::road_config());
    auto parts = attach(*b);
    auto served = rt->block_on(serve_ticks(serve_node(*b, *parts)));
    ASSERT_TRUE(served) << served.error().display();
    constexpr int kChunks = 200'000;
    RpcCallOptions options;
    options.stream_window_initial = GetParam().window;
    options.deadline = std::chrono::steady_clock::now() + 600s;
    auto stream = rt->block_on(call_streaming(*a, b->node_id(), "ticks", Bytes::from_string(std::to_string(kChunks)),
                                              options));
    ASSERT_TRUE(stream) << stream.error().display();
    std::this_thread::sleep_for(3s);  // the reader's pause (the scenario, not an oracle)
    int next = 0;
    for (;;) {
        auto chunk = rt->block_on(rt::timeout(60s, stream->next()));
        ASSERT_TRUE(chunk) << "no chunk, end or error within 60 s after chunk " << next;
        ASSERT_TRUE(*chunk) << chunk->error().display() << " after chunk " << next;
        if (!**chunk) break;
        ASSERT_EQ((**chunk)->view(), std::to_string(next)) << "in order";
        ++next;
    }
    EXPECT_EQ(next, kChunks);
}

INSTANTIATE_TEST_SUITE_P(Windows, PausedStreamRoad,
                         ::testing::Values(PausedStream{"Window64", 64u}, PausedStream{"NoWindow", std::nullopt}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace call_ends_road_test
}  // namespace zor::rpc
