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
#include "mesh/session/install.h"
#include "wire/session_keys.h"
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
#include "rpc/server/large_response.h"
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
namespace node_road_test {

using zor::testing::wait_until;

using testing::CapturingTransport;
using testing::NodeRoad;
using testing::pass_gate;
using testing::UploadGate;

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
    // Ten thousand grant round trips: a sanitized build on a loaded machine
    // needs far longer than the usual deadline.
    ASSERT_TRUE(wait_until([&] { return catcher->of(1).size() == kChunks + 1; }, std::chrono::seconds(180)))
        << catcher->of(1).size();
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

// ---- large responses under load, a replaced session, the reply queue
// under one caller's stalled credit, duplicate upload REQUESTs ----

// A's large-response link with a gate before every fragment: a transfer
// holds its slot while its next fragment waits here. Everything else is the
// node's own link.
struct GatedLargeLink : LargeResponseLink {
    explicit GatedLargeLink(std::shared_ptr<LargeResponseLink> node_link) : inner(std::move(node_link)) {}
    std::shared_ptr<LargeResponseLink> inner;
    rt::Semaphore gate{0};
    std::atomic<int> held{0};    // fragment sends waiting at the gate
    std::atomic<int> passed{0};  // fragments handed on to the node
    mutable std::atomic<int> watching{0};        // transfers waiting for their session's end
    mutable std::atomic<int> sessions_ended{0};  // ... woken by it

    bool shutting_down() const override { return inner->shutting_down(); }
    bool session_current(std::uint64_t target, std::uint64_t session) const override {
        return inner->session_current(target, session);
    }
    std::uint64_t local_origin() const override { return inner->local_origin(); }
    rt::Task<void> session_ended(std::uint64_t target, std::uint64_t session) const override {
        struct Watch {
            std::atomic<int>& n;
            ~Watch() { n.fetch_sub(1); }
        } watch{watching};
        watching.fetch_add(1);
        auto ended = inner->session_ended(target, session);
        co_await std::move(ended);
        sessions_ended.fetch_add(1);
    }
    rt::Task<bool> send_fragment(TransferRoute route, Bytes frame) override {
        {
            struct Held {
                std::atomic<int>& n;
                ~Held() { n.fetch_sub(1); }
            } at_gate{held};
            held.fetch_add(1);
            auto p = co_await gate.acquire(1);
            if (p) p->forget();
        }
        passed.fetch_add(1);
        auto sending = inner->send_fragment(route, std::move(frame));
        co_return co_await std::move(sending);
    }
    rt::Task<void> send_failure(TransferRoute route, Bytes frame) override {
        return inner->send_failure(route, std::move(frame));
    }
};

bool is_fragment(const RpcResponse& r) {
    return r.headers.size() == 1 && r.headers[0].name == "zrpc-response-fragment-v1";
}

struct LargeRoad : ReplyRoad {
    std::shared_ptr<GatedLargeLink> link;
    std::optional<RpcServeHandle> handle;
    void SetUp() override {
        ReplyRoad::SetUp();
        if (HasFatalFailure()) return;
        RpcServeNode node = serve_node(*a, *parts);
        link = std::make_shared<GatedLargeLink>(node.large_link);
        node.large_link = link;
        auto h = rt->block_on(serve_unary(node, "echo", echo, ServiceAdmissionMode::open()));
        ASSERT_TRUE(h) << h.error().display();
        handle.emplace(std::move(*h));
        catch_replies("echo");
        prove_b();  // so that A routes B's plain replies straight to B
    }
    void TearDown() override {
        if (link) link->gate.add_permits(1 << 20);
        handle.reset();
        ReplyRoad::TearDown();
    }
    // A flagged request whose response encodes to `encoded` bytes.
    Bytes big_request(std::uint64_t call, std::size_t encoded) {
        return request("echo", call, body("big:" + std::to_string(encoded - 7), 0, FLAG_RPC_ACCEPTS_FRAGMENTS));
    }
    std::size_t slots_free() const { return a->rpc()->large_response_slots->available_permits(); }
};

TEST_F(LargeRoad, NineConcurrentLargeResponsesGiveExactlyOneOverloaded) {
    // 10,007 encoded bytes: three fragments each.
    for (std::uint64_t call = 1; call <= 8; ++call) send("echo", big_request(call, 10'007));
    // The eight transfers hold the node's eight slots, each with its first
    // fragment at the gate.
    ASSERT_TRUE(wait_until([&] { return link->held.load() == 8; }));
    EXPECT_EQ(slots_free(), 0u);
    send("echo", big_request(9, 10'007));
    const RpcResponse refused = answer(9);
    EXPECT_EQ(refused.status, RpcStatus(RpcStatus::Kind::Overloaded));
    EXPECT_EQ(refused.body.view(), "large RPC response: sender capacity exhausted; no fragments sent; handler may "
                                   "have completed; do not automatically retry");
    EXPECT_EQ(link->passed.load(), 0) << "the refusal waited for no transfer";

    link->gate.add_permits(1 << 20);
    for (std::uint64_t call = 1; call <= 8; ++call)
        ASSERT_TRUE(wait_until([&] { return catcher->of(call).size() == 3; })) << call;
    int overloaded = 0;
    for (std::uint64_t call = 1; call <= 9; ++call) {
        for (const auto& r : catcher->of(call)) {
            if (r.status == RpcStatus(RpcStatus::Kind::Overloaded)) ++overloaded;
            if (call <= 8) {
                EXPECT_TRUE(is_fragment(r)) << call;
            }
        }
    }
    EXPECT_EQ(overloaded, 1);
    EXPECT_EQ(catcher->of(9).size(), 1u) << "no fragment of the refused response";
    // Once the transfers have ended their slots are free again.
    ASSERT_TRUE(wait_until([&] { return slots_free() == kLargeResponseSlots; }));
    send("echo", big_request(10, 10'007));
    ASSERT_TRUE(wait_until([&] { return catcher->of(10).size() == 3; }));
    for (const auto& r : catcher->of(10)) EXPECT_TRUE(is_fragment(r));
}

TEST_F(LargeRoad, AReplacedSessionStopsTheTransferPinnedToIt) {
    const std::uint64_t old_session = a->peers()->session_of(b->node_id())->session_id();
    send("echo", big_request(1, 1'048'576));  // 256 fragments
    link->gate.add_permits(2);
    // Two fragments are out, the third waits at the gate; the transfer
    // waits for its session's end.
    ASSERT_TRUE(wait_until([&] {
        return catcher->of(1).size() == 2 && link->held.load() == 1 && link->watching.load() == 1;
    }));
    EXPECT_EQ(slots_free(), kLargeResponseSlots - 1);

    // B and A agree on a new session, which replaces the old one at both
    // ends (as a reconnection installs it).
    std::array<std::uint8_t, 32> k1{}, k2{};
    k1[0] = 1;
    k2[0] = 2;
    wire::SessionKeys at_a;
    at_a.tx_key = crypto::Key32(k1);
    at_a.rx_key = crypto::Key32(k2);
    at_a.route_hop_tx = crypto::Key32(k1);
    at_a.route_hop_rx = crypto::Key32(k2);
    at_a.session_id = old_session ^ 0x5e55;
    wire::SessionKeys at_b = at_a;
    std::swap(at_b.tx_key, at_b.rx_key);
    std::swap(at_b.route_hop_tx, at_b.route_hop_rx);
    ASSERT_TRUE(mesh::install_session(*b, a->node_id(), mesh::PeerPath::direct(net::PeerAddr::udp(a->local_addr())),
                                      at_b)
                    .installed);
    ASSERT_TRUE(mesh::install_session(*a, b->node_id(), mesh::PeerPath::direct(net::PeerAddr::udp(b->local_addr())),
                                      at_a)
                    .installed);
    ASSERT_NE(a->peers()->session_of(b->node_id())->session_id(), old_session);

    // The session's end itself woke the transfer (the fragment at the gate
    // cannot have ended it), which gave its slot back.
    ASSERT_TRUE(wait_until([&] { return link->sessions_ended.load() == 1 && slots_free() == kLargeResponseSlots; },
                           std::chrono::seconds(5)));
    // The waiting fragment send went with the transfer (its frame is
    // released after the slot, so this is waited for too).
    EXPECT_TRUE(wait_until([&] { return link->held.load() == 0; }, std::chrono::seconds(5)));
    link->gate.add_permits(1 << 20);
    // The new session carries B's next call; nothing of the old transfer
    // came after the two fragments, and no failure reply.
    send("echo", request("echo", 2, body("ping")));
    EXPECT_EQ(answer(2).body.view(), "ping");
    EXPECT_EQ(link->passed.load(), 2);
    const auto first = catcher->of(1);
    EXPECT_EQ(first.size(), 2u);
    for (const auto& r : first) EXPECT_TRUE(is_fragment(r));
}

// `from` seals `events` on its session with `to`, under `hint`, and sends them.
bool post_between(mesh::MeshNode& from, mesh::MeshNode& to, std::vector<Bytes> events, std::uint16_t hint,
                  std::uint64_t sequence) {
    auto session = from.peers()->session_of(to.node_id());
    if (!session) return false;
    auto builder = session->pool().acquire();
    builder->set_channel_hint(hint);
    builder->set_aux_id(from.core()->identity.origin_hash());
    auto packet = builder->build(0, sequence, events, 0);
    if (!packet) return false;
    auto sent = from.transport()->socket->transport()->try_send_raw(*packet, to.local_addr());
    return sent && *sent;
}

// A second caller, C, linked to A.
struct TwoCallerRoad : ReplyRoad {
    std::shared_ptr<mesh::MeshNode> c_node;
    void before_start() override {
        auto c = rt->block_on(mesh::MeshNode::create(identity::EntityKeypair::generate(), config()));
        ASSERT_TRUE(c) << c.error().display();
        c_node = *c;
        auto accepted = rt->spawn(a->accept(c_node->node_id()));
        auto connected =
            rt->block_on(c_node->connect(a->local_addr(), a->core()->static_keys.public_key, a->node_id()));
        ASSERT_TRUE(connected) << connected.error().display();
        ASSERT_TRUE(rt->block_on(accepted.join()).has_value());
        ASSERT_TRUE(c_node->start());
    }
    void TearDown() override {
        if (c_node) rt->block_on(c_node->shutdown());
        ReplyRoad::TearDown();
    }
};

TEST_F(TwoCallerRoad, AReplyWaitingForCreditHoldsUpNoOtherCallersReply) {
    auto h = rt->block_on(serve_unary(serve_node(*a, *parts), "echo", echo, ServiceAdmissionMode::open()));
    ASSERT_TRUE(h);
    catch_replies("echo");
    // A knows both callers, so it routes their replies straight to them.
    prove_b();
    ASSERT_TRUE(rt->block_on(c_node->prove_identity(a->node_id())));
    ASSERT_TRUE(wait_until([&] { return a->peer_identity()->entities.get(c_node->node_id()).has_value(); }));
    const std::uint64_t c_origin = c_node->core()->identity.origin_hash();
    auto c_catcher = std::make_shared<ReplyCatcher>();
    ASSERT_TRUE(c_node->inbound()->channel_handlers->add(wire::channel_hash(reply_channel_name("echo", c_origin)),
                                                         c_catcher));

    // B's first call opens the reply stream on A's session with B.
    send("echo", request("echo", 1, body("one")));
    EXPECT_EQ(answer(1).body.view(), "one");
    auto session = a->peers()->session_of(b->node_id());
    const std::uint64_t word = wire::channel_hash(reply_channel_name("echo", b_origin)) | (std::uint64_t{1} << 48);
    auto stream = session->find_stream(word);
    ASSERT_TRUE(stream);
    // A send of a whole window is charged on that stream and not yet
    // acknowledged: B's next reply must wait for credit.
    auto charged = session->record_stream_send(word, net::DEFAULT_STREAM_WINDOW_BYTES);
    const std::uint64_t refusals = stream->backpressure_events();
    send("echo", request("echo", 2, body("two")));
    ASSERT_TRUE(wait_until([&] { return stream->backpressure_events() > refusals; })) << "B's reply waits";

    // C's call to the same service is answered meanwhile.
    RpcRequest three = body("three");
    three.service = "echo";
    BytesMut encoded;
    ASSERT_TRUE(RpcRequest::encode(three, encoded));
    RpcFrameHeader header;
    header.kind = 16;
    header.origin = c_origin;
    header.call_id = 3;
    header.channel_hash = wire::channel_hash(request_channel_name("echo"));
    ASSERT_TRUE(post_between(*c_node, *a, {build_rpc_frame(header, encoded.freeze().span())},
                             static_cast<std::uint16_t>(header.channel_hash), 0));
    ASSERT_TRUE(wait_until([&] { return c_catcher->last(3).has_value(); }));
    EXPECT_EQ(c_catcher->last(3)->body.view(), "three");
    EXPECT_TRUE(catcher->of(2).empty()) << "B's reply still waits for its credit";

    // The credit comes back: B's reply goes out.
    charged.release();
    EXPECT_EQ(answer(2).body.view(), "two");
}

// Upload handlers that answer only once the test opens their gate: the
// sum of the items, or every item back prefixed with "re:" and then the end.
struct GatedSum : ClientStreamHandler {
    std::shared_ptr<UploadGate> gate = std::make_shared<UploadGate>();
    static rt::Task<UnaryHandlerResult> run(std::shared_ptr<UploadGate> gate, RequestStream stream) {
        std::uint64_t sum = 0;
        while (auto item = co_await stream.recv()) sum += std::stoull(std::string(item->view()));
        co_await pass_gate(gate);
        RpcResponse r;
        r.body = Bytes::from_string(std::to_string(sum));
        co_return r;
    }
    rt::Task<UnaryHandlerResult> call(UploadCallInfo, RequestStream s) override { return run(gate, std::move(s)); }
};
struct GatedDup : DuplexHandler {
    std::shared_ptr<UploadGate> gate = std::make_shared<UploadGate>();
    static rt::Task<StreamHandlerResult> run(std::shared_ptr<UploadGate> gate, RequestStream stream, ResponseSink sink) {
        while (auto item = co_await stream.recv()) (void)sink.send(Bytes::from_string("re:" + std::string(item->view())));
        co_await pass_gate(gate);
        co_return StreamComplete{};
    }
    rt::Task<StreamHandlerResult> call(UploadCallInfo, RequestStream s, ResponseSink sink) override {
        return run(gate, std::move(s), std::move(sink));
    }
};

rt::Task<Result<RpcServeHandle, RpcServeError>> serve_gated_uploads(RpcServeNode node, std::shared_ptr<GatedSum> sum,
                                                                    std::shared_ptr<GatedDup> dup,
                                                                    std::vector<RpcServeHandle>* handles) {
    auto s = serve_rpc_client_stream(node, "sum", std::move(sum), ServiceAdmissionMode::open());
    if (!s) co_return Err(std::move(s.error()));
    handles->push_back(std::move(*s));
    co_return serve_rpc_duplex(std::move(node), "dup", std::move(dup), ServiceAdmissionMode::open());
}

TEST_F(ReplyRoad, ADuplicateUploadRequestIsRefusedAndTheRunningCallKeepsItsReplyRoute) {
    auto sum = std::make_shared<GatedSum>();
    auto dup = std::make_shared<GatedDup>();
    std::vector<RpcServeHandle> handles;
    auto served = rt->block_on(serve_gated_uploads(serve_node(*a, *parts), sum, dup, &handles));
    ASSERT_TRUE(served) << served.error().display();
    catch_replies("sum");
    catch_replies("dup");
    // A knows who B is, so it remembers the route of B's calls. B does not
    // subscribe its reply channels: a reply reaches B only on that route.
    prove_b();
    struct Case {
        std::string service;
        std::uint64_t call;
        std::uint16_t flags;
        std::shared_ptr<UploadGate> gate;
        std::vector<std::string> replies;  // the running call's, in order; the last is its end
    };
    const Case cases[] = {
        {"sum", 5, FLAG_RPC_CLIENT_STREAMING_REQUEST, sum->gate, {"40"}},
        {"dup", 6, FLAG_RPC_CLIENT_STREAMING_REQUEST | FLAG_RPC_STREAMING_RESPONSE, dup->gate, {"re:40", ""}},
    };
    for (const Case& c : cases) {
        // One REQUEST that also ends the caller's stream, and the same call
        // id again. The running call then answers with no further frame
        // from B (each frame of B's would remember the route afresh).
        const Bytes first = request(c.service, c.call, body("40", 0, c.flags | FLAG_RPC_REQUEST_END));
        send(c.service, first);
        send(c.service, first);
        auto refusal = [&]() -> std::optional<RpcResponse> {
            for (const auto& r : catcher->of(c.call))
                if (r.status != RpcStatus(RpcStatus::Kind::Ok)) return r;
            return std::nullopt;
        };
        ASSERT_TRUE(wait_until([&] { return refusal().has_value(); })) << c.service;
        EXPECT_EQ(refusal()->status, RpcStatus(RpcStatus::Kind::Internal)) << c.service;
        EXPECT_EQ(refusal()->body.view(), "duplicate REQUEST for already-in-flight call_id") << c.service;

        c.gate->open.add_permits(1);
        ASSERT_TRUE(wait_until([&] { return catcher->of(c.call).size() == 1 + c.replies.size(); }))
            << c.service << ": " << catcher->of(c.call).size();
        std::vector<std::string> bodies;
        for (const auto& r : catcher->of(c.call)) {
            if (r.status != RpcStatus(RpcStatus::Kind::Ok)) continue;  // the refusal
            bodies.emplace_back(r.body.view());
        }
        EXPECT_EQ(bodies, c.replies) << c.service;
    }
}

}  // namespace node_road_test
}  // namespace zor::rpc
