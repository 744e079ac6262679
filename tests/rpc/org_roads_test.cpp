// Organisation-admitted zrpc between real nodes over real UDP on 127.0.0.1.
// Organisation X: provider A holds X's node authority (installed the way a
// running node installs one), caller B holds X's member certificate and
// dispatcher grant and proved its identity on its session with A.
//
// - Raw frames from B (its replies caught on its reply channel): bad proofs
//   are refused and charged until B's failure bucket is empty (status 9,
//   body 2, counted as capability denials); a valid proof is admitted once
//   and the very same frame again is a replay.
// - B's own client: a unary call to A's same-organisation service with the
//   proof the client signs, a protected server stream bound to the session
//   it rides, a protected client stream, and a proof made for another
//   service refused before anything leaves B.
#include "rpc/attach.h"
#include "rpc/call_node.h"

#include "counting_ops.h"

#include "base/duration.h"
#include "base/endian.h"
#include "identity/entity.h"
#include "identity/org.h"
#include "mesh/authority/node_authority.h"
#include "mesh/authority/revocation_store.h"
#include "mesh/config.h"
#include "mesh/dispatch/channel_index.h"
#include "mesh/inbound.h"
#include "mesh/node.h"
#include "mesh/node_core.h"
#include "mesh/org_state.h"
#include "mesh/peer_identity.h"
#include "mesh/peer_table.h"
#include "mesh/rpc_state.h"
#include "mesh/transport.h"
#include "net/peer_session.h"
#include "net/session/session_socket.h"
#include "net/udp_transport.h"
#include "node_road.h"
#include "rpc/client/client_state.h"
#include "rpc/serve/serve_uploads.h"
#include "rpc/serve/service_names.h"
#include "rt/runtime.h"
#include "rt/time.h"
#include "support/wait.h"
#include "wire/channel_key.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <map>
#include <mutex>

namespace zor::rpc {
namespace org_roads_test {

using namespace std::chrono_literals;
using zor::testing::wait_until;

constexpr std::uint32_t kBucket = 4;  // B's failure tokens at A

std::uint64_t now_secs() { return static_cast<std::uint64_t>(std::time(nullptr)); }

// "vault" answers with the request body.
struct Echo : UnaryHandler {
    std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);
    static rt::Task<UnaryHandlerResult> run(UnaryCall call) {
        RpcResponse r;
        r.body = call.request.body;
        co_return r;
    }
    rt::Task<UnaryHandlerResult> call(UnaryCall c) override {
        calls->fetch_add(1);
        return run(std::move(c));
    }
};

// "feed": n chunks "0".."n-1" for a body of n, waiting out a full sink.
struct Feed : StreamHandler {
    static rt::Task<StreamHandlerResult> run(StreamCall call, ResponseSink sink) {
        const int n = std::stoi(std::string(call.request.body.view()));
        for (int i = 0; i < n; ++i) {
            while (!sink.send(Bytes::from_string(std::to_string(i)))) {
                if (sink.is_closed() || call.context->is_cancelled()) co_return StreamComplete{};
                co_await rt::sleep(1ms);
            }
        }
        co_return StreamComplete{};
    }
    rt::Task<StreamHandlerResult> call(StreamCall c, ResponseSink s) override { return run(std::move(c), std::move(s)); }
};

rt::Task<Result<RpcServeHandle, RpcServeError>> serve_vault(RpcServeNode node, std::shared_ptr<Echo> echo) {
    co_return serve_rpc(std::move(node), "vault", std::move(echo), ServiceAdmissionMode::same_org());
}
rt::Task<Result<RpcServeHandle, RpcServeError>> serve_feed(RpcServeNode node) {
    co_return serve_rpc_streaming(std::move(node), "feed", std::make_shared<Feed>(), ServiceAdmissionMode::same_org());
}
rt::Task<Result<RpcServeHandle, RpcServeError>> serve_sum(RpcServeNode node) {
    co_return serve_rpc_client_stream(std::move(node), "sum", std::make_shared<testing::SumHandler>(),
                                      ServiceAdmissionMode::same_org());
}
rt::Task<bool> install_on(std::shared_ptr<mesh::MeshNode> node, std::shared_ptr<const mesh::NodeAuthority> a) {
    co_return node->install_node_authority(std::move(a)).has_value();
}

// Every RESPONSE frame reaching B on a reply channel it registered, by call.
struct ReplyCatcher : mesh::ChannelHandler {
    std::mutex mu;
    std::map<std::uint64_t, RpcResponse> by_call;
    void on_channel_event(mesh::ChannelEvent e) override {
        if (e.event.size() < kRpcFrameHeaderLen || e.event[0] != 17) return;
        auto r = RpcResponse::decode(e.event.slice(kRpcFrameHeaderLen));
        if (!r) return;
        std::lock_guard lk(mu);
        by_call[load_le<std::uint64_t>(e.event.data() + 12)] = std::move(*r);
    }
    std::optional<RpcResponse> of(std::uint64_t call) {
        std::lock_guard lk(mu);
        auto it = by_call.find(call);
        return it == by_call.end() ? std::nullopt : std::optional<RpcResponse>(it->second);
    }
};

struct OrgRoad : ::testing::Test {
    std::shared_ptr<rt::Runtime> rt = rt::Runtime::create(rt::RuntimeOptions{.worker_threads = 2});
    identity::EntityKeypair org = identity::EntityKeypair::generate();
    std::shared_ptr<mesh::MeshNode> a, b;
    std::shared_ptr<RpcNodeParts> parts;
    std::shared_ptr<Echo> echo = std::make_shared<Echo>();
    std::vector<RpcServeHandle> handles;
    std::atomic<std::uint64_t> sequence{0};

    static mesh::MeshNodeConfig config() {
        auto cfg = testing::road_config();
        // A small failure bucket refilled by one token a second.
        cfg.admission_rate_limit.per_caller_limit = kBucket;
        cfg.admission_rate_limit.per_caller_burst = 1;
        return cfg;
    }
    std::shared_ptr<mesh::MeshNode> make() {
        auto r = rt->block_on(mesh::MeshNode::create(identity::EntityKeypair::generate(), config()));
        EXPECT_TRUE(r) << r.error().display();
        return r ? *r : nullptr;
    }
    identity::OrgCertificate certificate(const identity::EntityId& member) const {
        identity::OrgCertificate c;
        c.org_id = org.entity_id().bytes;
        c.member = member.bytes;
        c.not_before = now_secs() - 100;
        c.not_after = now_secs() + 86400;
        c.generation = 1;
        c.signature = org.sign(c.signing_bytes());
        return c;
    }

    void SetUp() override {
        a = make();
        b = make();
        ASSERT_TRUE(a && b);
        auto accepted = rt->spawn(a->accept(b->node_id()));
        auto connected = rt->block_on(b->connect(a->local_addr(), a->core()->static_keys.public_key, a->node_id()));
        ASSERT_TRUE(connected) << connected.error().display();
        ASSERT_TRUE(rt->block_on(accepted.join()).has_value());
        ASSERT_TRUE(a->start());
        ASSERT_TRUE(b->start());

        // A adopts X's authority.
        auto authority = std::make_shared<mesh::NodeAuthority>();
        authority->owner_org = org.entity_id().bytes;
        authority->owner_cert = certificate(a->core()->identity.entity_id());
        authority->verification_skew_secs = 60;
        authority->revocation = mesh::RevocationStore::detached({});
        ASSERT_TRUE(rt->block_on(install_on(a, authority)));

        parts = attach(*a);
        auto vault = rt->block_on(serve_vault(serve_node(*a, *parts), echo));
        ASSERT_TRUE(vault) << vault.error().display();
        handles.push_back(std::move(*vault));
        auto feed = rt->block_on(serve_feed(serve_node(*a, *parts)));
        ASSERT_TRUE(feed) << feed.error().display();
        handles.push_back(std::move(*feed));

        // B proves who it is on its session; B pins A's entity from A's
        // announcement.
        ASSERT_TRUE(rt->block_on(b->prove_identity(a->node_id())));
        ASSERT_TRUE(wait_until([&] { return a->peer_identity()->entities.get(b->node_id()).has_value(); }));
        ASSERT_TRUE(rt->block_on(a->reannounce_capabilities(Duration::from_secs(300))));
        ASSERT_TRUE(wait_until([&] { return b->peer_identity()->entities.get(a->node_id()).has_value(); }));
    }
    void TearDown() override {
        handles.clear();
        for (auto* n : {&a, &b})
            if (*n) rt->block_on((*n)->shutdown());
    }

    // What B's organisation client hands a call to `service` on A.
    std::shared_ptr<const OrgProofIntent> intent(std::string_view service) const {
        identity::DispatcherGrant d;
        d.org_id = org.entity_id().bytes;
        d.member = b->core()->identity.entity_id().bytes;
        d.not_before = now_secs() - 100;
        d.not_after = now_secs() + 86400;
        d.signature = org.sign(d.signing_bytes());
        auto in = std::make_shared<OrgProofIntent>(OrgProofIntent{.signer = b->core()->identity});
        in->membership = certificate(b->core()->identity.entity_id());
        in->dispatcher_grant = d;
        in->caller_org = org.entity_id().bytes;
        in->provider_org = org.entity_id().bytes;
        in->provider_entity = a->core()->identity.entity_id();
        in->capability = identity::org_capability_digest("zrpc:" + std::string(service));
        in->ttl_secs = 30;
        return in;
    }

    // A REQUEST frame from B for "vault", its proof signed by `signer`.
    Bytes vault_request(std::uint64_t call_id, const identity::EntityKeypair& signer) const {
        auto in = std::make_shared<OrgProofIntent>(*intent("vault"));
        in->signer = signer;
        RpcRequest r;
        r.service = "vault";
        r.flags = FLAG_RPC_ACCEPTS_FRAGMENTS;
        r.body = Bytes::from_string("ping " + std::to_string(call_id));
        EXPECT_TRUE(finalize_org_admission(call_id, *in, r, CallShape::Unary, std::nullopt, wall_nanos()));
        BytesMut body;
        EXPECT_TRUE(RpcRequest::encode(r, body));
        RpcFrameHeader h;
        h.kind = 16;
        h.origin = b->core()->identity.origin_hash();
        h.call_id = call_id;
        h.channel_hash = wire::channel_hash(request_channel_name("vault"));
        return build_rpc_frame(h, body.freeze().span());
    }
    // B seals `frame` on its session with A under the request channel's hint.
    void send_from_b(Bytes frame) {
        auto session = b->peers()->session_of(a->node_id());
        ASSERT_TRUE(session);
        auto builder = session->pool().acquire();
        builder->set_channel_hint(static_cast<std::uint16_t>(wire::channel_hash(request_channel_name("vault"))));
        builder->set_aux_id(b->core()->identity.origin_hash());
        std::vector<Bytes> events{std::move(frame)};
        auto packet = builder->build(0, sequence.fetch_add(1), events, 0);
        ASSERT_TRUE(packet);
        auto sent = b->transport()->socket->transport()->try_send_raw(*packet, a->local_addr());
        ASSERT_TRUE(sent && *sent);
    }
};

TEST_F(OrgRoad, BadProofsAreChargedUntilTheBucketIsEmptyAndAValidProofIsAdmittedOnce) {
    auto catcher = std::make_shared<ReplyCatcher>();
    const std::uint64_t b_origin = b->core()->identity.origin_hash();
    ASSERT_TRUE(b->inbound()->channel_handlers->add(wire::channel_hash(reply_channel_name("vault", b_origin)), catcher));
    auto answer = [&](std::uint64_t call) {
        EXPECT_TRUE(wait_until([&] { return catcher->of(call).has_value(); })) << "call " << call;
        return catcher->of(call).value_or(RpcResponse{});
    };
    const auto counters = parts->metrics->service("vault");
    const auto b_id = b->node_id();

    // A proof signed by a key other than the certificate's member: refused
    // (bucket 0) and charged, until the bucket is empty and the sender is
    // refused as rate limited (bucket 2) before its proof is read.
    const identity::EntityKeypair stranger = identity::EntityKeypair::generate();
    std::uint64_t call = 0;
    int charged = 0;
    for (;;) {
        ++call;
        ASSERT_LT(call, 64u) << "the bucket never ran dry";
        send_from_b(vault_request(call, stranger));
        const RpcResponse r = answer(call);
        ASSERT_EQ(r.status, RpcStatus(RpcStatus::Kind::AdmissionRefused));
        ASSERT_EQ(r.body.size(), 1u);
        if (r.body[0] == 2) break;
        ASSERT_EQ(r.body[0], 0) << "a bad signature is a class-0 refusal";
        ++charged;
    }
    // Refills (one token a second) can only lengthen the run.
    EXPECT_GE(charged, static_cast<int>(kBucket));
    EXPECT_EQ(counters->capability_denied_total.load(), 1u);
    EXPECT_EQ(parts->limiter->limited(), 1u);
    EXPECT_EQ(echo->calls->load(), 0);

    // Once a token is back, B's valid proof is admitted and answered.
    ASSERT_TRUE(wait_until([&] { return parts->limiter->tokens(b_id, std::chrono::steady_clock::now()) > 0; }, 10s));
    const std::uint64_t good = ++call;
    const Bytes valid = vault_request(good, b->core()->identity);
    send_from_b(valid);
    const RpcResponse ok = answer(good);
    ASSERT_EQ(ok.status, RpcStatus(RpcStatus::Kind::Ok)) << ok.body.view();
    EXPECT_EQ(ok.body.view(), "ping " + std::to_string(good));
    EXPECT_EQ(echo->calls->load(), 1);

    // The same frame again once the call is over: the proof is a replay.
    ASSERT_TRUE(wait_until([&] { return a->rpc()->server->size() == 0; }));
    {
        std::lock_guard lk(catcher->mu);
        catcher->by_call.erase(good);
    }
    send_from_b(valid);
    const RpcResponse replayed = answer(good);
    EXPECT_EQ(replayed.status, RpcStatus(RpcStatus::Kind::AdmissionRefused));
    EXPECT_EQ(replayed.body.view(), std::string_view("\0", 1));
    EXPECT_EQ(a->org()->replay->rejections().replayed, 1u);
    EXPECT_EQ(echo->calls->load(), 1) << "the handler ran once";
}

TEST_F(OrgRoad, MembersCallASameOrgServiceAndAProofForAnotherServiceNeverLeaves) {
    auto state = attach_client(*b);
    auto ops = std::make_shared<CountingOps>(call_node_ops(*b));
    auto call = [&](std::shared_ptr<const OrgProofIntent> in, std::string body) {
        RpcCallOptions o;
        o.org_intent = std::move(in);
        o.deadline = std::chrono::steady_clock::now() + 20s;
        return rt->block_on(dispatch_call(state, ops, a->node_id(), "vault", Bytes::from_string(std::move(body)), o));
    };

    auto r = call(intent("vault"), "hello");
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(r->body.view(), "hello");
    EXPECT_EQ(echo->calls->load(), 1);
    EXPECT_EQ(ops->publishes.load(), 1);

    // A proof made for "feed" on a call to "vault": refused by the caller,
    // before any Subscribe or request leaves B.
    const int subscribes = ops->subscribes.load();
    auto refused = call(intent("feed"), "nope");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(),
              "codec (Encode): org admission: intent capability does not match the invoked service `vault`");
    EXPECT_EQ(ops->publishes.load(), 1);
    EXPECT_EQ(ops->subscribes.load(), subscribes);
    EXPECT_EQ(echo->calls->load(), 1);
    EXPECT_EQ(a->org()->replay->total(), 1u) << "A saw one proof only";
}

TEST_F(OrgRoad, AnAdmittedProtectedStreamIsBoundToItsSessionAndStreamsToTheMember) {
    // A holds B's session binding: kind 1, the session's handshake value.
    const auto facts = serve_node(*a, *parts).session_facts(b->node_id(), a->peers()->session_of(b->node_id())->session_id());
    ASSERT_TRUE(facts.binding);
    EXPECT_EQ(facts.binding->first, 1);
    EXPECT_EQ(facts.binding->second, b->peers()->session_of(a->node_id())->handshake_hash()) << "B's end holds it too";

    RpcCallOptions o;
    o.org_intent = intent("feed");
    o.stream_window_initial = 4;
    o.deadline = std::chrono::steady_clock::now() + 30s;
    auto opened = rt->block_on(call_streaming(*b, a->node_id(), "feed", Bytes::from_string("40"), o));
    ASSERT_TRUE(opened) << opened.error().display();
    std::vector<std::string> got;
    for (;;) {
        auto next = rt->block_on(opened->next());
        ASSERT_TRUE(next) << next.error().display();
        if (!*next) break;
        got.emplace_back((*next)->view());
    }
    ASSERT_EQ(got.size(), 40u);
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], std::to_string(i));
    EXPECT_TRUE(wait_until([&] { return a->rpc()->server->size() == 0; })) << "the call's record is finished";
    EXPECT_EQ(a->org()->replay->total(), 1u);
}

// Client streams share the organisation admission of every other shape:
// the member's upload is admitted on its proof (kind 2, bound to the
// session) and summed.
TEST_F(OrgRoad, AProtectedClientStreamIsAdmittedOnItsMembersProof) {
    auto sum = rt->block_on(serve_sum(serve_node(*a, *parts)));
    ASSERT_TRUE(sum) << sum.error().display();
    handles.push_back(std::move(*sum));

    RpcCallOptions o;
    o.org_intent = intent("sum");
    o.request_window_initial = 2;
    o.deadline = std::chrono::steady_clock::now() + 30s;
    auto call = rt->block_on(call_client_streaming(*b, a->node_id(), "sum", o));
    ASSERT_TRUE(call) << call.error().display();
    for (int i = 1; i <= 20; ++i) {
        auto sent = rt->block_on(call->send(Bytes::from_string(std::to_string(i))));
        ASSERT_TRUE(sent) << "item " << i << ": " << sent.error().display();
    }
    auto done = rt->block_on(call->finish());
    ASSERT_TRUE(done) << done.error().display();
    EXPECT_EQ(done->body.view(), "210");
    EXPECT_EQ(a->org()->replay->total(), 1u);
    EXPECT_TRUE(wait_until([&] { return a->rpc()->server->size() == 0; })) << "the call's record is finished";
}

}  // namespace org_roads_test
}  // namespace zor::rpc
