// Calls between real nodes over real UDP on 127.0.0.1: A calls the "echo"
// service that B and C serve, by node id and by its "zrpc:" tag, with
// deadlines, cancel tokens, a session that ends during a wait, a reply
// large enough to travel as fragments, and a server stream whose window
// makes the caller's grants necessary.
#include "rpc/call_node.h"

#include "counting_ops.h"
#include "node_road.h"

#include "base/endian.h"
#include "identity/entity.h"
#include "mesh/announce/intake_tables.h"
#include "mesh/lifecycle.h"
#include "mesh/node.h"
#include "mesh/node_core.h"
#include "mesh/peer_identity.h"
#include "mesh/peer_table.h"
#include "mesh/publish/publish.h"
#include "mesh/rpc_state.h"
#include "mesh/session/install.h"
#include "wire/session_keys.h"
#include "net/peer_session.h"
#include "rpc/attach.h"
#include "rpc/client/client_state.h"
#include "rpc/client/unary_call.h"
#include "rpc/serve/serve_uploads.h"
#include "rt/join.h"
#include "rt/runtime.h"
#include "rt/select.h"
#include "rt/time.h"
#include "support/wait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace zor::rpc {
namespace call_road_test {

using namespace std::chrono_literals;
using zor::testing::wait_until;

constexpr std::size_t kBig = (std::size_t{1} << 20) - 64;

// "echo": the body back; "slow" waits 200 ms unless cancelled first (and
// counts the cancellation); "big" answers with the largest body a response
// may carry (the whole response encodes within 1 MiB).
struct Echo : UnaryHandler {
    std::shared_ptr<std::atomic<int>> cancelled = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);

    static rt::Task<UnaryHandlerResult> run(UnaryCall call, std::shared_ptr<std::atomic<int>> cancelled) {
        RpcResponse r;
        const std::string_view body = call.request.body.view();
        if (body == "slow") {
            auto woke = co_await rt::select<rt::Order::Biased>(rt::on_cancelled(call.context->token()),
                                                               rt::on_sleep(Duration::from_millis(200)));
            if (woke.index() == 0) cancelled->fetch_add(1);
        } else if (body == "big") {
            std::string big(kBig, '\0');
            for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + (i >> 12));
            r.body = Bytes::from_string(std::move(big));
            co_return r;
        }
        r.body = call.request.body;
        co_return r;
    }
    rt::Task<UnaryHandlerResult> call(UnaryCall c) override {
        calls->fetch_add(1);
        return run(std::move(c), cancelled);
    }
};

// "count": `n` chunks "0".."n-1" for a request body of n as text; with a
// leading '!' the chunks are queued without waiting when the sink is full.
struct Counter : StreamHandler {
    static rt::Task<StreamHandlerResult> run(StreamCall call, ResponseSink sink) {
        std::string body(call.request.body.view());
        const bool flood = !body.empty() && body[0] == '!';
        const int n = std::stoi(flood ? body.substr(1) : body);
        for (int i = 0; i < n; ++i) {
            if (flood) {
                (void)sink.send(Bytes::from_string(std::to_string(i)));
                continue;
            }
            while (!sink.send(Bytes::from_string(std::to_string(i)))) {
                if (sink.is_closed()) co_return StreamComplete{};
                co_await rt::sleep(1ms);
            }
        }
        co_return StreamComplete{};
    }
    rt::Task<StreamHandlerResult> call(StreamCall c, ResponseSink sink) override {
        return run(std::move(c), std::move(sink));
    }
};

// "sum": the sum of the decimal items uploaded.
struct Sum : ClientStreamHandler {
    static rt::Task<UnaryHandlerResult> run(RequestStream stream) {
        std::uint64_t sum = 0;
        while (auto item = co_await stream.recv()) sum += item->empty() ? 0 : std::stoull(std::string(item->view()));
        RpcResponse r;
        r.body = Bytes::from_string(std::to_string(sum));
        co_return r;
    }
    rt::Task<UnaryHandlerResult> call(UploadCallInfo, RequestStream s) override { return run(std::move(s)); }
};

// "dup": every item back, prefixed with "re:".
struct Dup : DuplexHandler {
    static rt::Task<StreamHandlerResult> run(RequestStream stream, ResponseSink sink) {
        while (auto item = co_await stream.recv()) (void)sink.send(Bytes::from_string("re:" + std::string(item->view())));
        co_return StreamComplete{};
    }
    rt::Task<StreamHandlerResult> call(UploadCallInfo, RequestStream s, ResponseSink sink) override {
        return run(std::move(s), std::move(sink));
    }
};

rt::Task<Result<RpcServeHandle, RpcServeError>> serve_uploads_on(RpcServeNode node, bool duplex) {
    if (duplex) co_return serve_rpc_duplex(std::move(node), "dup", std::make_shared<Dup>(), ServiceAdmissionMode::open());
    co_return serve_rpc_client_stream(std::move(node), "sum", std::make_shared<Sum>(), ServiceAdmissionMode::open());
}

rt::Task<Result<RpcServeHandle, RpcServeError>> serve_on(RpcServeNode node, std::shared_ptr<Echo> echo) {
    co_return serve_rpc(std::move(node), "echo", std::move(echo), ServiceAdmissionMode::open());
}
rt::Task<Result<RpcServeHandle, RpcServeError>> serve_stream_on(RpcServeNode node) {
    co_return serve_rpc_streaming(std::move(node), "count", std::make_shared<Counter>(), ServiceAdmissionMode::open());
}

// What A's calls send besides their requests (CANCEL, REQUEST_GRANT):
// recorded, then sent as the node would.
struct FrameTap {
    std::mutex mu;
    std::vector<Bytes> frames;

    std::vector<Bytes> of_kind(RpcFrameKind kind) {
        std::lock_guard lk(mu);
        std::vector<Bytes> out;
        for (auto& f : frames)
            if (!f.empty() && f[0] == static_cast<std::uint8_t>(kind)) out.push_back(f);
        return out;
    }
};

rt::Task<void> forward_frame(mesh::PublishParts parts, std::uint64_t target, std::uint64_t hash, std::uint64_t stream,
                             Bytes frame) {
    auto events = std::make_shared<const std::vector<Bytes>>(std::vector<Bytes>{std::move(frame)});
    (void)co_await mesh::publish_to_subscriber(std::move(parts), std::move(events), target, hash, stream,
                                               mesh::PublishReliability::Reliable);
}

struct Server {
    std::shared_ptr<RpcNodeParts> parts;
    std::shared_ptr<Echo> echo = std::make_shared<Echo>();
    std::vector<RpcServeHandle> handles;
};

struct CallRoad : ::testing::Test {
    std::shared_ptr<rt::Runtime> rt = rt::Runtime::create(rt::RuntimeOptions{.worker_threads = 2});
    std::shared_ptr<mesh::MeshNode> a, b, c;
    Server sb, sc;

    static mesh::MeshNodeConfig config() { return testing::road_config(); }
    std::shared_ptr<mesh::MeshNode> make() {
        auto r = rt->block_on(mesh::MeshNode::create(identity::EntityKeypair::generate(), config()));
        EXPECT_TRUE(r) << r.error().display();
        return r ? *r : nullptr;
    }
    // `from` connects to `to`, which accepts.
    void link(const std::shared_ptr<mesh::MeshNode>& from, const std::shared_ptr<mesh::MeshNode>& to) {
        auto accepted = rt->spawn(to->accept(from->node_id()));
        auto connected = rt->block_on(from->connect(to->local_addr(), to->core()->static_keys.public_key, to->node_id()));
        ASSERT_TRUE(connected) << connected.error().display();
        ASSERT_TRUE(rt->block_on(accepted.join()).has_value());
    }
    void serve(const std::shared_ptr<mesh::MeshNode>& node, Server& s) {
        s.parts = attach(*node);
        // Serving starts the service's loops on the runtime.
        auto unary = rt->block_on(serve_on(serve_node(*node, *s.parts), s.echo));
        ASSERT_TRUE(unary) << unary.error().display();
        s.handles.push_back(std::move(*unary));
        auto streaming = rt->block_on(serve_stream_on(serve_node(*node, *s.parts)));
        ASSERT_TRUE(streaming) << streaming.error().display();
        s.handles.push_back(std::move(*streaming));
        for (bool duplex : {false, true}) {
            auto upload = rt->block_on(serve_uploads_on(serve_node(*node, *s.parts), duplex));
            ASSERT_TRUE(upload) << upload.error().display();
            s.handles.push_back(std::move(*upload));
        }
        ASSERT_TRUE(rt->block_on(node->reannounce_capabilities(Duration::from_secs(300))));
    }
    void SetUp() override {
        a = make();
        b = make();
        c = make();
        ASSERT_TRUE(a && b && c);
        link(a, b);
        link(a, c);
        ASSERT_TRUE(a->start());
        ASSERT_TRUE(b->start());
        ASSERT_TRUE(c->start());
        serve(b, sb);
        serve(c, sc);
        // A learns both servers' tags from their announcements.
        ASSERT_TRUE(wait_until([&] { return find_service_nodes(*a, "echo").size() == 2; }));
    }
    void TearDown() override {
        sb.handles.clear();
        sc.handles.clear();
        for (auto* n : {&a, &b, &c})
            if (*n) rt->block_on((*n)->shutdown());
    }

    std::shared_ptr<FrameTap> tap_frames() {
        auto tap = std::make_shared<FrameTap>();
        attach_client(*a)->set_frame_sender([tap, parts = mesh::make_publish_parts(*a), life = a->lifecycle()](
                                                std::uint64_t target, std::uint64_t hash, std::uint64_t stream,
                                                Bytes frame) {
            {
                std::lock_guard lk(tap->mu);
                tap->frames.push_back(frame);
            }
            (void)life->scope().spawn(forward_frame(parts, target, hash, stream, std::move(frame)));
        });
        return tap;
    }

    Result<RpcResponse, RpcCallError> call(std::uint64_t target, std::string body, RpcCallOptions options = {}) {
        return rt->block_on(dispatch_call(*a, target, "echo", Bytes::from_string(std::move(body)), std::move(options)));
    }
};

TEST_F(CallRoad, UnaryByIdAndByTagInTurn) {
    auto r = call(b->node_id(), "ping");
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(r->body.view(), "ping");

    // By tag: both candidates in ascending id order, one after the other.
    const std::uint64_t lo = std::min(b->node_id(), c->node_id());
    const std::uint64_t hi = std::max(b->node_id(), c->node_id());
    EXPECT_EQ(find_service_nodes(*a, "echo"), (std::vector<std::uint64_t>{lo, hi}));
    auto served_by = [&](std::uint64_t id) { return id == b->node_id() ? sb.echo->calls->load() : sc.echo->calls->load(); };
    const auto start = attach_client(*a)->routing_counter().load();
    for (int i = 0; i < 4; ++i) {
        const std::uint64_t expected = (start + i) % 2 == 0 ? lo : hi;
        const int before = served_by(expected);
        auto routed = rt->block_on(call_service(*a, "echo", Bytes::from_string("tag"), RoutedCallOptions{}));
        ASSERT_TRUE(routed) << routed.error().display();
        EXPECT_EQ(routed->body.view(), "tag");
        EXPECT_EQ(served_by(expected), before + 1) << "call " << i;
    }
    auto none = rt->block_on(call_service(*a, "nobody", Bytes::from_string("x"), RoutedCallOptions{}));
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().kind, RpcCallError::Kind::NoRoute);
}

TEST_F(CallRoad, DeadlineTimesOutAndTheServerSeesOneCancel) {
    auto tap = tap_frames();
    RpcCallOptions o;
    o.deadline = std::chrono::steady_clock::now() + 50ms;
    auto r = call(b->node_id(), "slow", std::move(o));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, RpcCallError::Kind::Timeout) << r.error().display();
    EXPECT_TRUE(wait_until([&] { return sb.echo->cancelled->load() == 1; }));
    const auto cancels = tap->of_kind(RpcFrameKind::Cancel);
    ASSERT_EQ(cancels.size(), 1u);
    EXPECT_EQ(cancels[0].size(), 32u);
}

TEST_F(CallRoad, CancelTokensEndCallsBeforeAndDuringTheWait) {
    // Cancelled before the call: it ends at once.
    a->cancel(7);
    RpcCallOptions before;
    before.cancel_token = 7;
    auto early = call(b->node_id(), "ping", before);
    ASSERT_FALSE(early);
    EXPECT_EQ(early.error().kind, RpcCallError::Kind::Cancelled);

    // Two calls holding one token, both waiting: one cancel ends both.
    RpcCallOptions shared;
    shared.cancel_token = 8;
    auto one = rt->spawn(dispatch_call(*a, b->node_id(), "echo", Bytes::from_string("slow"), shared));
    auto two = rt->spawn(dispatch_call(*a, c->node_id(), "echo", Bytes::from_string("slow"), shared));
    ASSERT_TRUE(wait_until([&] { return sb.echo->calls->load() == 2 && sc.echo->calls->load() == 1; }));
    a->cancel(8);
    for (auto* h : {&one, &two}) {
        auto r = rt->block_on(h->join());
        ASSERT_TRUE(r.has_value());
        ASSERT_FALSE(*r);
        EXPECT_EQ(r->error().kind, RpcCallError::Kind::Cancelled);
    }
    EXPECT_TRUE(wait_until([&] { return sb.echo->cancelled->load() == 1 && sc.echo->cancelled->load() == 1; }));
}

TEST_F(CallRoad, ASessionEndingDuringTheWaitFailsTheCallAndForgetsTheSubscription) {
    ASSERT_TRUE(call(b->node_id(), "ping"));
    auto state = attach_client(*a);
    EXPECT_EQ(state->subscriptions()->size(), 1u);

    auto waiting = rt->spawn(dispatch_call(*a, b->node_id(), "echo", Bytes::from_string("slow"), {}));
    ASSERT_TRUE(wait_until([&] { return sb.echo->calls->load() == 2; }));
    // A's session with B is replaced while the call waits (by one whose
    // keys B never agreed to: nothing B sends reaches A any more).
    const auto t0 = std::chrono::steady_clock::now();
    wire::SessionKeys keys;
    std::array<std::uint8_t, 32> k{};
    k[0] = 9;
    keys.tx_key = crypto::Key32(k);
    keys.rx_key = crypto::Key32(k);
    keys.session_id = 0x5e55;
    ASSERT_TRUE(mesh::install_session(*a, b->node_id(), mesh::PeerPath::direct(net::PeerAddr::udp(b->local_addr())),
                                      keys)
                    .installed);
    auto r = rt->block_on(waiting.join());
    ASSERT_TRUE(r.has_value());
    ASSERT_FALSE(*r);
    EXPECT_EQ(r->error().display(),
              "transport: connection error: rpc client pending sender dropped (no response will arrive)");
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 190ms) << "the 200 ms handler must not have answered it";
    EXPECT_EQ(state->subscriptions()->size(), 0u) << "the replaced session's subscriptions are forgotten";
}

TEST_F(CallRoad, AOneMebibyteReplyIsReassembled) {
    auto r = call(b->node_id(), "big");
    ASSERT_TRUE(r) << r.error().display();
    ASSERT_EQ(r->body.size(), kBig);
    bool same = true;
    for (std::size_t i = 0; i < r->body.size() && same; ++i)
        same = r->body.data()[i] == static_cast<std::uint8_t>(static_cast<char>(i * 7 + (i >> 12)));
    EXPECT_TRUE(same);
    EXPECT_EQ(attach_client(*a)->router().budget().reserved(), 0u);
}

TEST_F(CallRoad, AServerStreamWithAWindowOfFourRunsOnGrants) {
    auto tap = tap_frames();
    RpcCallOptions o;
    o.stream_window_initial = 4;
    auto opened = rt->block_on(call_streaming(*a, b->node_id(), "count", Bytes::from_string("20"), o));
    ASSERT_TRUE(opened) << opened.error().display();
    std::vector<std::string> got;
    for (;;) {
        auto next = rt->block_on(opened->next());
        ASSERT_TRUE(next) << next.error().display();
        if (!*next) break;
        got.emplace_back((*next)->view());
    }
    ASSERT_EQ(got.size(), 20u) << "only 4 chunks flow without grants";
    for (int i = 0; i < 20; ++i) EXPECT_EQ(got[i], std::to_string(i));
    // Two chunks taken, one grant of 2: ten of them for twenty chunks.
    const auto grants = tap->of_kind(RpcFrameKind::RequestGrant);
    ASSERT_EQ(grants.size(), 10u);
    for (const auto& g : grants) {
        ASSERT_EQ(g.size(), 36u);
        EXPECT_EQ(load_be<std::uint32_t>(g.data() + 32), 2u);
    }
}

TEST_F(CallRoad, AServerStreamWithoutAWindowArrivesWholeOrEndsAsAFailure) {
    // Thousands of chunks outrun the session's stream window: each waits for
    // credit instead of being lost. A handler that floods its sink past its
    // queue loses chunks there: that stream must end with a failure, never
    // with a short clean end.
    for (const std::string body : {"3000", "!3000"}) {
        auto opened = rt->block_on(call_streaming(*a, b->node_id(), "count", Bytes::from_string(std::string(body)), {}));
        ASSERT_TRUE(opened) << opened.error().display();
        std::vector<std::string> got;
        std::optional<RpcCallError> failure;
        for (;;) {
            auto next = rt->block_on(opened->next());
            if (!next) {
                failure = next.error();
                break;
            }
            if (!*next) break;
            got.emplace_back((*next)->view());
        }
        for (std::size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], std::to_string(i)) << body;
        if (body == "3000") {
            EXPECT_FALSE(failure) << failure->display();
            EXPECT_EQ(got.size(), 3000u);
        } else if (!failure) {
            EXPECT_EQ(got.size(), 3000u) << "a clean end only for a whole stream";
        } else {
            EXPECT_NE(failure->display().find("chunk(s) were not sent"), std::string::npos) << failure->display();
        }
    }
}

TEST_F(CallRoad, ManyConcurrentRequestsShareTheWindowAndAllSucceed) {
    // 128 requests of 1 KiB at once need about twice the stream's window:
    // the later ones wait for credit instead of failing.
    constexpr int kCalls = 128;
    const std::string body(1024, 'q');
    // One call first: the reply channel's subscription is made once, not raced.
    auto first = call(b->node_id(), "first");
    ASSERT_TRUE(first) << first.error().display();
    std::vector<rt::JoinHandle<Result<RpcResponse, RpcCallError>>> calls;
    for (int i = 0; i < kCalls; ++i) {
        RpcCallOptions o;
        o.deadline = std::chrono::steady_clock::now() + 30s;
        calls.push_back(rt->spawn(dispatch_call(*a, b->node_id(), "echo", Bytes::from_string(std::string(body)), o)));
    }
    int ok = 0;
    for (auto& c : calls) {
        auto joined = rt->block_on(c.join());
        ASSERT_TRUE(joined.has_value());
        if (*joined && (*joined)->body.view() == body) {
            ++ok;
        } else if (!*joined) {
            ADD_FAILURE() << joined->error().display();
        }
    }
    EXPECT_EQ(ok, kCalls);
}

TEST_F(CallRoad, ManyFirstCallsToOneTargetShareOneSubscribe) {
    // 64 calls to B at once, none made before: one of them subscribes A's
    // reply channel at B, the others wait for it (B would refuse a burst of
    // Subscribes as rate-limited).
    constexpr int kCalls = 64;
    // B knows who A is (A's signed announcement), so one Subscribe is
    // accepted at once.
    ASSERT_TRUE(rt->block_on(a->reannounce_capabilities(Duration::from_secs(300))));
    ASSERT_TRUE(wait_until([&] { return b->peer_identity()->entities.get(a->node_id()).has_value(); }));
    auto state = attach_client(*a);
    auto ops = std::make_shared<CountingOps>(state->node_ops);
    std::vector<rt::JoinHandle<Result<RpcResponse, RpcCallError>>> calls;
    for (int i = 0; i < kCalls; ++i) {
        RpcCallOptions o;
        o.deadline = std::chrono::steady_clock::now() + 30s;
        calls.push_back(
            rt->spawn(dispatch_call(state, ops, b->node_id(), "echo", Bytes::from_string(std::to_string(i)), o)));
    }
    for (int i = 0; i < kCalls; ++i) {
        auto joined = rt->block_on(calls[i].join());
        ASSERT_TRUE(joined.has_value());
        ASSERT_TRUE(*joined) << i << ": " << joined->error().display();
        EXPECT_EQ((*joined)->body.view(), std::to_string(i));
    }
    EXPECT_EQ(ops->subscribes.load(), 1);
    EXPECT_EQ(state->subscriptions()->size(), 1u);
    EXPECT_EQ(state->subscriptions()->flights_in_progress(), 0u);
}

TEST_F(CallRoad, AClientStreamWithAWindowOfOneCompletesThroughUploadGrants) {
    RpcCallOptions o;
    o.request_window_initial = 1;
    o.deadline = std::chrono::steady_clock::now() + 20s;
    auto call = rt->block_on(call_client_streaming(*a, b->node_id(), "sum", o));
    ASSERT_TRUE(call) << call.error().display();
    for (int i = 1; i <= 100; ++i) {
        auto sent = rt->block_on(call->send(Bytes::from_string(std::to_string(i))));
        ASSERT_TRUE(sent) << "item " << i << ": " << sent.error().display();
    }
    auto done = rt->block_on(call->finish());
    ASSERT_TRUE(done) << done.error().display();
    EXPECT_EQ(done->body.view(), "5050");
}

TEST_F(CallRoad, AClientStreamFinishedUnsentIsAnsweredAndOneDroppedAfterASendIsCancelled) {
    auto tap = tap_frames();
    {
        auto call = rt->block_on(call_client_streaming(*a, b->node_id(), "sum", {}));
        ASSERT_TRUE(call);
        auto done = rt->block_on(call->finish());
        ASSERT_TRUE(done) << done.error().display();
        EXPECT_EQ(done->body.view(), "0");
    }
    EXPECT_TRUE(tap->of_kind(RpcFrameKind::Cancel).empty()) << "an answered call cancels nothing";
    {
        auto call = rt->block_on(call_client_streaming(*a, b->node_id(), "sum", {}));
        ASSERT_TRUE(call);
        ASSERT_TRUE(rt->block_on(call->send(Bytes::from_string("1"))));
    }
    EXPECT_EQ(tap->of_kind(RpcFrameKind::Cancel).size(), 1u);
}

TEST_F(CallRoad, DuplexEchoesBothWaysAndACancelTokenEndsIt) {
    auto tap = tap_frames();
    RpcCallOptions o;
    o.stream_window_initial = 4;
    o.request_window_initial = 2;
    {
        auto call = rt->block_on(call_duplex(*a, b->node_id(), "dup", o));
        ASSERT_TRUE(call) << call.error().display();
        for (int i = 0; i < 10; ++i) {
            ASSERT_TRUE(rt->block_on(call->sink.send(Bytes::from_string("w" + std::to_string(i)))));
            auto got = rt->block_on(call->replies.recv());
            ASSERT_TRUE(got) << got.error().display();
            ASSERT_TRUE(*got);
            EXPECT_EQ((*got)->view(), "re:w" + std::to_string(i));
        }
        ASSERT_TRUE(rt->block_on(call->sink.finish_sending()));
        auto end = rt->block_on(call->replies.recv());
        ASSERT_TRUE(end) << end.error().display();
        EXPECT_FALSE(*end);
    }
    EXPECT_TRUE(tap->of_kind(RpcFrameKind::Cancel).empty()) << "a stream the server ended cancels nothing";

    o.cancel_token = 99;
    {
        auto call = rt->block_on(call_duplex(*a, b->node_id(), "dup", o));
        ASSERT_TRUE(call);
        ASSERT_TRUE(rt->block_on(call->sink.send(Bytes::from_string("x"))));
        auto first = rt->block_on(call->replies.recv());
        ASSERT_TRUE(first && *first);
        a->cancel(99);
        auto next = rt->block_on(call->replies.recv());
        ASSERT_FALSE(next);
        EXPECT_EQ(next.error().kind, RpcCallError::Kind::Cancelled);
    }
    EXPECT_TRUE(wait_until([&] { return tap->of_kind(RpcFrameKind::Cancel).size() == 1; }));
}

}  // namespace call_road_test
}  // namespace zor::rpc
