// Serving on real nodes over real UDP on 127.0.0.1: B seals zrpc frames on
// its session with A and sends them; A's receive path delivers a request for
// "echo" to the served service and answers a request for "nope", which
// nothing serves, with status 1, leaving the packet's other events alone.
// Replies are captured where they leave A (the transport the layer owning
// channel publishing supplies).
#include "rpc/attach.h"
#include "node_road.h"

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
#include "rpc/client/client_stream.h"
#include "rpc/serve/serve_uploads.h"
#include "rpc/serve/service_names.h"
#include "rpc/node_reply_transport.h"
#include "rpc/serve/reply_queue.h"
#include "rpc/wire/fragment.h"
#include "capability/announcement.h"
#include "channel/name.h"
#include "mesh/announce/announce.h"
#include "mesh/announce/fold_adapter.h"
#include "mesh/dispatch/channel_index.h"
#include "mesh/inbound.h"
#include "mesh/peer_identity.h"
#include "rt/join.h"
#include "rt/runtime.h"
#include "rt/time.h"
#include "support/wait.h"
#include "wire/channel_key.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>

namespace zor::rpc {
namespace {

using zor::testing::wait_until;

using testing::CapturingTransport;
using testing::NodeRoad;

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


// ---- the whole reply road: A's replies leave through the node's own reply
// path and reach B's reply channel handler ----

// B's end of its reply channels: every RESPONSE frame that reaches B on a
// channel it registered, by call id, in arrival order.
struct ReplyCatcher : mesh::ChannelHandler {
    std::mutex mu;
    std::map<std::uint64_t, std::vector<RpcResponse>> by_call;
    std::size_t undecodable = 0;
    // Called on B's receive path, under `mu`, with a call's response count.
    std::function<void(std::uint64_t call, std::size_t count)> on_response;
    void on_channel_event(mesh::ChannelEvent e) override {
        std::lock_guard lk(mu);
        if (e.event.size() < 32 || e.event[0] != 17) return;
        auto r = RpcResponse::decode(e.event.slice(32));
        if (!r) {
            ++undecodable;
            return;
        }
        const std::uint64_t call = load_le<std::uint64_t>(e.event.data() + 12);
        auto& list = by_call[call];
        list.push_back(std::move(*r));
        if (on_response) on_response(call, list.size());
    }
    void set_on_response(std::function<void(std::uint64_t, std::size_t)> f) {
        std::lock_guard lk(mu);
        on_response = std::move(f);
    }
    std::vector<RpcResponse> of(std::uint64_t call) {
        std::lock_guard lk(mu);
        auto it = by_call.find(call);
        return it == by_call.end() ? std::vector<RpcResponse>{} : it->second;
    }
    std::optional<RpcResponse> last(std::uint64_t call) {
        auto all = of(call);
        if (all.empty()) return std::nullopt;
        return all.back();
    }
};

struct Gate {
    rt::Notify release;
};

// "wait" waits for the gate; "big:N" answers with a body of N bytes.
struct RoadEcho : UnaryHandler {
    std::shared_ptr<Gate> gate = std::make_shared<Gate>();
    static rt::Task<UnaryHandlerResult> run(std::shared_ptr<Gate> gate, UnaryCall call) {
        const std::string body(call.request.body.view());
        if (body == "wait") co_await gate->release.notified();
        RpcResponse r;
        if (body.starts_with("big:")) {
            r.body = Bytes::from_string(std::string(std::stoul(body.substr(4)), 'z'));
        } else {
            r.body = call.request.body;
        }
        co_return r;
    }
    rt::Task<UnaryHandlerResult> call(UnaryCall c) override { return run(gate, std::move(c)); }
};

rt::Task<Result<RpcServeHandle, RpcServeError>> serve_unary(RpcServeNode node, std::string service,
                                                            std::shared_ptr<UnaryHandler> h, ServiceAdmissionMode mode) {
    co_return serve_rpc(std::move(node), service, std::move(h), std::move(mode));
}
rt::Task<Result<RpcServeHandle, RpcServeError>> serve_stream(RpcServeNode node, std::string service,
                                                             std::shared_ptr<StreamHandler> h) {
    co_return serve_rpc_streaming(std::move(node), service, std::move(h), ServiceAdmissionMode::open());
}

struct ReplyRoad : NodeRoad {
    std::shared_ptr<RpcNodeParts> parts;
    std::shared_ptr<ReplyCatcher> catcher = std::make_shared<ReplyCatcher>();
    std::shared_ptr<RoadEcho> echo = std::make_shared<RoadEcho>();
    std::uint64_t b_origin = 0;
    std::atomic<std::uint64_t> sequence{0};

    void SetUp() override {
        NodeRoad::SetUp();
        if (HasFatalFailure()) return;
        parts = attach(*a);  // the node's own reply path
        b_origin = b->core()->identity.origin_hash();
    }
    // B takes in what arrives on its reply channel for `service`.
    void catch_replies(std::string_view service) {
        ASSERT_TRUE(b->inbound()->channel_handlers->add(wire::channel_hash(reply_channel_name(service, b_origin)), catcher));
    }
    // B subscribes its reply channel for `service` at A.
    Result<void, bus::AdapterError> subscribe_reply(std::string_view service, std::uint64_t origin) {
        auto name = channel::ChannelName::make(reply_channel_name(service, origin));
        EXPECT_TRUE(name);
        return rt->block_on(b->membership_request(a->node_id(), *name, true, std::nullopt, std::nullopt));
    }
    // One event from B on A's request channel of `service`.
    void send(std::string_view service, Bytes frame) {
        send_from_b({std::move(frame)}, static_cast<std::uint16_t>(wire::channel_hash(request_channel_name(service))),
                    sequence.fetch_add(1));
    }
    Bytes request(std::string_view service, std::uint64_t call_id, RpcRequest r) {
        r.service = std::string(service);
        BytesMut body;
        EXPECT_TRUE(RpcRequest::encode(r, body));
        return raw_request(service, call_id, body.freeze());
    }
    Bytes raw_request(std::string_view service, std::uint64_t call_id, Bytes body, std::uint8_t kind = 16) {
        RpcFrameHeader h;
        h.kind = kind;
        h.origin = b_origin;
        h.call_id = call_id;
        h.channel_hash = wire::channel_hash(request_channel_name(service));
        return build_rpc_frame(h, body.span());
    }
    RpcRequest body(std::string_view text, std::uint64_t deadline_ns = 0, std::uint16_t flags = 0) {
        RpcRequest r;
        r.body = Bytes::copy_from(text);
        r.deadline_ns = deadline_ns;
        r.flags = flags;
        return r;
    }
    RpcResponse answer(std::uint64_t call_id) {
        EXPECT_TRUE(wait_until([&] { return catcher->last(call_id).has_value(); })) << "call " << call_id;
        return catcher->last(call_id).value_or(RpcResponse{});
    }
    void prove_b() {
        ASSERT_TRUE(rt->block_on(b->prove_identity(a->node_id())));
        ASSERT_TRUE(wait_until([&] { return a->peer_identity()->entities.get(b->node_id()).has_value(); }));
    }
};

TEST_F(ReplyRoad, UnaryCallsAreAnsweredOnTheCallersReplyChannel) {
    auto h = rt->block_on(serve_unary(serve_node(*a, *parts), "echo", echo, ServiceAdmissionMode::open()));
    ASSERT_TRUE(h) << h.error().display();
    catch_replies("echo");
    catch_replies("nope");
    prove_b();
    // The reply family is bound to its callers' origins: B may subscribe to
    // its own reply channel, not to another caller's.
    ASSERT_TRUE(subscribe_reply("echo", b_origin));
    auto foreign = subscribe_reply("echo", b_origin ^ 1);
    ASSERT_FALSE(foreign);
    EXPECT_EQ(foreign.error().display(), "connection error: membership request rejected: Some(Unauthorized)");

    send("echo", request("echo", 1, body("ping")));
    const RpcResponse ok = answer(1);
    EXPECT_EQ(ok.status, RpcStatus(RpcStatus::Kind::Ok));
    EXPECT_EQ(ok.body.view(), "ping");

    send("nope", request("nope", 2, body("ping")));
    const RpcResponse unserved = answer(2);
    EXPECT_EQ(unserved.status, RpcStatus(RpcStatus::Kind::UnknownService));
    EXPECT_EQ(unserved.body.view(), "no zrpc service nope is served on this node");

    const std::uint64_t now = wall_nanos();
    send("echo", request("echo", 3, body("late", now - 11'000'000'000ull)));
    EXPECT_EQ(answer(3).status, RpcStatus(RpcStatus::Kind::DeadlineExceeded));
    send("echo", request("echo", 4, body("slightly late", now - 5'000'000'000ull)));
    EXPECT_EQ(answer(4).status, RpcStatus(RpcStatus::Kind::Ok)) << "within the landing grace";

    send("echo", request("echo", 5, body("wait")));
    send("echo", request("echo", 5, body("wait")));
    const RpcResponse dup = answer(5);
    EXPECT_EQ(dup.status, RpcStatus(RpcStatus::Kind::Internal));
    EXPECT_EQ(dup.body.view(), "duplicate REQUEST for already-in-flight call_id");
    echo->gate->release.notify_one();
    EXPECT_TRUE(wait_until([&] { return catcher->of(5).size() == 2; })) << "the first call still completes";

    send("echo", raw_request("echo", 6, Bytes::copy_from(std::string_view("\x05"))));
    EXPECT_EQ(answer(6).status, RpcStatus(RpcStatus::Kind::MalformedRequest));

    // A's own fold entry now admits another node only.
    capability::CapabilityAnnouncement own;
    own.node_id = a->node_id();
    own.entity_id = a->core()->identity.entity_id();
    own.version = mesh::AnnounceContext::of(*a).state->version.fetch_add(1) + 1;
    own.timestamp_ns = wall_nanos();
    own.ttl_secs = 300;
    own.capabilities.tags.insert(*capability::Tag::parse("zrpc:echo"));
    own.allowed_nodes = {a->node_id() + 1};
    own.sign(a->core()->identity);
    mesh::fold_announcement(*a->capabilities(), a->org().get(), own, true);
    send("echo", request("echo", 7, body("ping")));
    const RpcResponse denied = answer(7);
    EXPECT_EQ(denied.status, RpcStatus(RpcStatus::Kind::CapabilityDenied));
    EXPECT_EQ(denied.body.view(), "callee-side capability-auth gate denied zrpc:echo");
    EXPECT_EQ(catcher->undecodable, 0u);
}

TEST_F(ReplyRoad, ServingAdvertisesEveryServiceInTheOwnFoldAtOnce) {
    auto tags = [&] {
        std::vector<std::string> out;
        for (auto& own : node_view(*a)->own_announcements()) out.insert(out.end(), own.tags.begin(), own.tags.end());
        return out;
    };
    auto has = [&](std::string_view t) {
        auto all = tags();
        return std::find(all.begin(), all.end(), t) != all.end();
    };
    capability::CapabilitySet own;
    own.tags.insert(*capability::Tag::parse("gpu"));
    ASSERT_TRUE(rt->block_on(a->announce_capabilities(own)));
    auto e = rt->block_on(serve_unary(serve_node(*a, *parts), "echo", echo, ServiceAdmissionMode::open()));
    auto v = rt->block_on(serve_unary(serve_node(*a, *parts), "vault", echo, ServiceAdmissionMode::same_org()));
    ASSERT_TRUE(e && v);
    // No announcement went out in between that could explain the tags: the
    // serve call itself rebuilt the own entry, the caller's tags kept.
    EXPECT_TRUE(has("zrpc:echo"));
    EXPECT_TRUE(has("zrpc:vault")) << "a same-organisation service is advertised to the node itself";
    EXPECT_TRUE(has("gpu"));
}

TEST_F(ReplyRoad, FlaggedLargeResponsesArriveAsFragments) {
    auto h = rt->block_on(serve_unary(serve_node(*a, *parts), "echo", echo, ServiceAdmissionMode::open()));
    ASSERT_TRUE(h);
    catch_replies("echo");
    // Encoded response = 7 bytes + body (no headers): 10,007 and 1,048,576.
    struct Case {
        std::uint64_t call;
        std::size_t encoded;
        std::size_t fragments;  // ceil(encoded / 4096)
    };
    for (const Case c : {Case{1, 10'007, 3}, Case{2, 1'048'576, 256}}) {
        send("echo", request("echo", c.call, body("big:" + std::to_string(c.encoded - 7), 0, FLAG_RPC_ACCEPTS_FRAGMENTS)));
        ASSERT_TRUE(wait_until([&] { return catcher->of(c.call).size() >= c.fragments; }, std::chrono::seconds(60)))
            << c.encoded << ": " << catcher->of(c.call).size();
        auto frags = catcher->of(c.call);
        ASSERT_EQ(frags.size(), c.fragments);
        // Put back together by index, they decode to the whole response.
        std::vector<std::string> parts_by_index(frags.size());
        for (auto& f : frags) {
            ASSERT_EQ(f.headers.size(), 1u);
            ASSERT_EQ(f.headers[0].name, "zrpc-response-fragment-v1");
            const auto* v = reinterpret_cast<const std::uint8_t*>(f.headers[0].value.data());
            ASSERT_EQ(load_le<std::uint32_t>(v), c.encoded);
            const std::uint16_t index = load_le<std::uint16_t>(v + 4);
            ASSERT_LT(index, frags.size());
            parts_by_index[index] = std::string(f.body.view());
        }
        std::string whole;
        for (auto& p : parts_by_index) whole += p;
        ASSERT_EQ(whole.size(), c.encoded);
        auto response = RpcResponse::decode(Bytes::from_string(std::move(whole)));
        ASSERT_TRUE(response);
        EXPECT_EQ(response->body.size(), c.encoded - 7);
    }
}

TEST_F(ReplyRoad, StreamingChunksFollowTheCallersGrants) {
    auto h = rt->block_on(serve_stream(serve_node(*a, *parts), "ticks", std::make_shared<testing::TicksHandler>()));
    ASSERT_TRUE(h) << h.error().display();
    catch_replies("ticks");
    // A serves B's calls once it knows who B is: B proves its identity and
    // subscribes its reply channel.
    prove_b();
    ASSERT_TRUE(subscribe_reply("ticks", b_origin));
    auto grant_frame = [&](std::uint64_t call, std::uint32_t credit) {
        std::vector<std::uint8_t> f(36, 0);
        f[0] = 20;
        store_le<std::uint64_t>(f.data() + 4, b_origin);
        store_le<std::uint64_t>(f.data() + 12, call);
        store_le<std::uint64_t>(f.data() + 24, wire::channel_hash("ticks.requests"));
        store_be<std::uint32_t>(f.data() + 32, credit);
        return Bytes::from_vector(std::move(f));
    };
    constexpr std::size_t kChunks = 10'000;
    // B grants 4 more each time the window is spent, from its receive path;
    // a chunk beyond the credit granted so far is an overrun.
    std::size_t granted = 4;  // under the catcher's lock
    bool overrun = false, grant_lost = false;
    const auto ticks_hint = static_cast<std::uint16_t>(wire::channel_hash("ticks.requests"));
    catcher->set_on_response([&](std::uint64_t call, std::size_t count) {
        if (call != 1 || count > kChunks) return;
        if (count > granted) overrun = true;
        if (count == granted && granted < kChunks) {
            granted += 4;
            if (!post_from_b({grant_frame(1, 4)}, ticks_hint, sequence.fetch_add(1))) grant_lost = true;
        }
    });
    RpcRequest first = body(std::to_string(kChunks));  // flagless: served as a stream
    first.headers = {{"zrpc-stream-window-initial", "4"}};
    send("ticks", request("ticks", 1, first));
    ASSERT_TRUE(wait_until([&] { return catcher->of(1).size() == kChunks + 1; })) << catcher->of(1).size();
    catcher->set_on_response(nullptr);
    EXPECT_FALSE(overrun) << "never more chunks than credit";
    EXPECT_FALSE(grant_lost);
    const auto all = catcher->of(1);
    for (std::size_t i = 0; i < kChunks; ++i) ASSERT_EQ(all[i].body.view(), std::to_string(i)) << "in order";
    EXPECT_EQ(all.back().headers.at(0).value, "end");

    // A CANCEL ends the handler.
    send("ticks", request("ticks", 2, body("forever")));
    ASSERT_TRUE(wait_until([&] { return catcher->of(2).size() >= 2; }));
    send("ticks", raw_request("ticks", 2, Bytes{}, 18));  // CANCEL
    ASSERT_TRUE(wait_until([&] { auto l = catcher->last(2); return l && is_terminal(*l); }));
    EXPECT_EQ(catcher->last(2)->status, RpcStatus(RpcStatus::Kind::Cancelled));

    // Releasing the handle mid-stream ends the call with status 5.
    RpcRequest slow = body("forever");
    slow.headers = {{"zrpc-stream-window-initial", "1"}};
    send("ticks", request("ticks", 3, slow));
    ASSERT_TRUE(wait_until([&] { return catcher->of(3).size() >= 1; }));
    h->release();
    ASSERT_TRUE(wait_until([&] { auto l = catcher->last(3); return l && is_terminal(*l); }));
    EXPECT_EQ(catcher->last(3)->status, RpcStatus(RpcStatus::Kind::Cancelled));
    EXPECT_EQ(catcher->last(3)->body.view(), "server observed CANCEL during streaming handler execution");
    EXPECT_TRUE(rt->block_on(serve_stream(serve_node(*a, *parts), "ticks", std::make_shared<testing::TicksHandler>())))
        << "serving ticks again succeeds";
}

TEST_F(ReplyRoad, SameOrgServiceRefusesAnUnprovenSessionAndProofsBindTheSession) {
    auto h = rt->block_on(serve_unary(serve_node(*a, *parts), "vault", echo, ServiceAdmissionMode::same_org()));
    ASSERT_TRUE(h);
    catch_replies("vault");
    // A knows B's entity from B's own announcement, but B proved nothing on
    // its session: code 29, bucket 2, not charged.
    ASSERT_TRUE(rt->block_on(b->announce_capabilities(capability::CapabilitySet{})));
    ASSERT_TRUE(wait_until([&] { return a->peer_identity()->entities.get(b->node_id()).has_value(); }));
    const auto tokens = parts->limiter->tokens(b->node_id(), std::chrono::steady_clock::now());
    send("vault", request("vault", 1, body("ping")));
    const RpcResponse refused = answer(1);
    EXPECT_EQ(refused.status, RpcStatus(RpcStatus::Kind::AdmissionRefused));
    EXPECT_EQ(refused.body.view(), std::string_view("\x02", 1));
    EXPECT_EQ(parts->limiter->tokens(b->node_id(), std::chrono::steady_clock::now()), tokens);

    // Once B's proof is accepted, B's session carries a binding of kind 1:
    // the handshake value both ends of the session hold.
    const auto serve = serve_node(*a, *parts);
    const auto session = a->peers()->session_of(b->node_id());
    ASSERT_TRUE(session);
    EXPECT_FALSE(serve.session_facts(b->node_id(), session->session_id()).current);
    prove_b();
    const OrgSessionFacts facts = serve.session_facts(b->node_id(), session->session_id());
    EXPECT_TRUE(facts.current);
    ASSERT_TRUE(facts.binding);
    EXPECT_EQ(facts.binding->first, 1);
    EXPECT_EQ(facts.binding->second, b->peers()->session_of(a->node_id())->handshake_hash()) << "B's end holds it too";
    EXPECT_FALSE(serve.session_facts(b->node_id(), session->session_id() + 1).current) << "another session";
}

TEST_F(ReplyRoad, RepliesWithoutASessionArePublishedAndPinnedOnesStayOnTheirSession) {
    catch_replies("echo");
    prove_b();
    // A's reply family configuration comes with serving.
    auto h = rt->block_on(serve_unary(serve_node(*a, *parts), "echo", echo, ServiceAdmissionMode::open()));
    ASSERT_TRUE(h);
    ASSERT_TRUE(subscribe_reply("echo", b_origin));

    RpcResponse r;
    r.body = Bytes::copy_from(std::string_view("published"));
    // No target and no caller A knows: only the channel reaches B.
    auto job = build_status_reply("echo", a->core()->identity.origin_hash(), b_origin, 41, std::nullopt, r);
    ASSERT_TRUE(job);
    job->caller = 0;
    ASSERT_TRUE(rt->block_on(send_response(parts->transport, *job, false)));
    EXPECT_EQ(answer(41).body.view(), "published");
    // Direct only: nothing goes out without a target.
    job->call_id = 42;
    ASSERT_TRUE(rt->block_on(send_response(parts->transport, *job, true)));

    // A reply pinned to B's current session goes out on it; pinned to any
    // other session it is refused, never sent on the current one.
    const auto session = a->peers()->session_of(b->node_id())->session_id();
    const std::uint64_t word = job->routing_word;
    r.body = Bytes::copy_from(std::string_view("pinned"));
    const Bytes frame = insert_channel_hash(build_response_frame(a->core()->identity.origin_hash(), 43, r),
                                            job->channel_hash);
    auto sent = rt->block_on(parts->transport->send_direct(b->node_id(), word, frame, session));
    ASSERT_TRUE(sent) << sent.error().display();
    EXPECT_EQ(*sent, ReplyTransport::DirectOutcome::Sent);
    EXPECT_EQ(answer(43).body.view(), "pinned");
    auto stale = rt->block_on(parts->transport->send_direct(b->node_id(), word, frame, session + 1));
    ASSERT_FALSE(stale);
    EXPECT_EQ(stale.error().display(), bus::AdapterError::connection("RPC response session retired").display());
    auto nobody = rt->block_on(parts->transport->send_direct(a->node_id() ^ 0x5a5a, word, frame, std::nullopt));
    ASSERT_TRUE(nobody);
    EXPECT_EQ(*nobody, ReplyTransport::DirectOutcome::NoSession);
    EXPECT_TRUE(catcher->of(42).empty()) << "the direct-only reply without a target went nowhere";
}

TEST_F(NodeRoad, ClientStreamFramesFromAPinnedPeerAreServed) {
    auto transport = std::make_shared<CapturingTransport>();
    auto parts = attach(*a, transport);
    auto h = rt->block_on(testing::serve_sum(serve_node(*a, *parts)));
    ASSERT_TRUE(h) << h.error().display();
    ASSERT_TRUE(rt->block_on(a->reannounce_capabilities(Duration::from_secs(300))));

    // B's REQUEST asks for a request window: its origin is checked against
    // the identity A holds for B (from B's signed announcement), and passes.
    ASSERT_TRUE(rt->block_on(b->reannounce_capabilities(Duration::from_secs(300))));
    auto view = node_view(*a);
    ASSERT_TRUE(wait_until([&] { return view->peer_entity(b->node_id()).has_value(); }));
    const std::uint64_t b_origin = b->core()->identity.origin_hash();
    const std::uint64_t hash = wire::channel_hash("sum.requests");
    RpcRequest r;
    r.service = "sum";
    r.flags = FLAG_RPC_CLIENT_STREAMING_REQUEST;
    r.headers.push_back({std::string(kRequestWindowHeader), "8"});
    r.body = Bytes::copy_from(std::string_view("40"));
    BytesMut body;
    ASSERT_TRUE(RpcRequest::encode(r, body));
    const Bytes request = build_rpc_frame(RpcFrameHeader{16, 0, b_origin, 5, hash}, body.freeze().span());
    const Bytes two = build_request_chunk_frame(b_origin, 5, hash, 0, Bytes::copy_from(std::string_view("2")));
    const Bytes end = build_request_chunk_frame(b_origin, 5, hash, FLAG_RPC_REQUEST_END, Bytes());
    send_from_b({request, two, end}, static_cast<std::uint16_t>(hash), 0);

    // A's replies for the call: upload grants (kind 22), then the response.
    auto answer = [&]() -> std::optional<testing::Sent> {
        std::lock_guard lk(transport->mu);
        for (auto& c : transport->sent)
            if (c.call_id == 5 && c.response.body.view() == "42") return c;
        return std::nullopt;
    };
    ASSERT_TRUE(wait_until([&] { return answer().has_value(); }));
    EXPECT_EQ(answer()->node, b->node_id());
    EXPECT_EQ(parts->metrics->service("sum")->request_origin_mismatch_total.load(), 0u);
}

}  // namespace
}  // namespace zor::rpc
