// The callee's frame checks: classification, the capability-auth gate over
// the node's own announcements (run for unknown senders too), reply-route
// memory, admission-header stripping, the caller-origin proof, the refusal
// bucket table and the per-sender failure limiter.
#include "rpc/server/gate.h"

#include "base/endian.h"
#include "identity/entity.h"
#include "rpc/server/reply.h"
#include "rpc/wire/message.h"

#include <random>

#include <gtest/gtest.h>

#include <map>

namespace zor::rpc {
namespace gate_test {

EntityBytes entity(std::uint8_t seed) {
    EntityBytes e{};
    for (std::size_t i = 0; i < e.size(); ++i) e[i] = static_cast<std::uint8_t>(seed + i);
    return e;
}
std::uint64_t origin_of(const EntityBytes& e) {
    identity::EntityId id;
    id.bytes = e;
    return identity::derive_origin_hash(id);
}

struct FakeNode : ServeNodeView {
    std::vector<OwnAnnouncement> own;
    std::map<std::uint64_t, EntityBytes> peers;
    std::uint64_t own_node_id() const override { return 1; }
    std::uint64_t local_origin() const override { return 0xAA; }
    std::vector<OwnAnnouncement> own_announcements() const override { return own; }
    std::optional<EntityBytes> peer_entity(std::uint64_t n) const override {
        auto it = peers.find(n);
        return it == peers.end() ? std::nullopt : std::optional<EntityBytes>(it->second);
    }
};

Bytes request_frame(std::uint64_t origin, std::uint64_t call_id, const RpcRequest& r) {
    BytesMut body;
    EXPECT_TRUE(RpcRequest::encode(r, body));
    RpcFrameHeader h;
    h.kind = 16;
    h.origin = origin;
    h.call_id = call_id;
    h.channel_hash = 0x1234;
    return build_rpc_frame(h, body.freeze().span());
}
RpcRequest echo_request(RpcHeaders headers = {}, std::string_view body = "ping") {
    RpcRequest r;
    r.service = "echo";
    r.headers = std::move(headers);
    r.body = Bytes::copy_from(body);
    r.deadline_ns = 77;
    r.flags = 0x40;
    return r;
}

TEST(Gate, ClassificationDropsOtherServicesAndForeignOrigins) {
    std::atomic<std::uint64_t> mismatches{0};
    InboundRpcFrame f{request_frame(5, 9, echo_request()), 3, 5, 42};
    auto c = classify_rpc_frame(f, "echo", &mismatches);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->kind, 16);
    EXPECT_EQ(c->origin, 5u);
    EXPECT_EQ(c->call_id, 9u);

    EXPECT_FALSE(classify_rpc_frame(f, "other", &mismatches)) << "a REQUEST naming another service";
    EXPECT_FALSE(classify_rpc_frame(InboundRpcFrame{Bytes::copy_from(std::string(23, 'x')), 3, 5, 42}, "echo",
                                    &mismatches));
    EXPECT_EQ(mismatches.load(), 0u);

    InboundRpcFrame foreign{f.payload, 3, 6, 42};  // delivered with another origin
    EXPECT_FALSE(classify_rpc_frame(foreign, "echo", &mismatches));
    EXPECT_EQ(mismatches.load(), 1u);
    InboundRpcFrame unknown_sender{f.payload, 3, 6, 0};
    EXPECT_TRUE(classify_rpc_frame(unknown_sender, "echo", &mismatches)) << "no sender: no origin to compare";

    // An empty or truncated name goes on to the decoder.
    std::vector<std::uint8_t> truncated(40, 0);
    truncated[0] = 16;
    truncated[4] = 5;
    truncated[32] = 200;
    EXPECT_TRUE(classify_rpc_frame(InboundRpcFrame{Bytes::from_vector(std::move(truncated)), 3, 5, 42}, "echo", &mismatches));
}

TEST(Gate, DecisionOverOwnAnnouncements) {
    const std::string tag = "zrpc:echo";
    struct Case {
        const char* what;
        std::vector<OwnAnnouncement> own;
        std::uint64_t sender;
        bool admitted;
    };
    const Case cases[] = {
        {"no own announcement", {}, 42, false},
        {"tag not listed", {{{"zrpc:other"}, {}, false}}, 42, false},
        {"open", {{{tag}, {}, false}}, 42, true},
        {"open, unknown sender", {{{tag}, {}, false}}, 0, true},
        {"named node", {{{tag}, {42}, false}}, 42, true},
        {"another node named", {{{tag}, {43}, false}}, 42, false},
        {"restricted, unknown sender", {{{tag}, {42}, false}}, 0, false},
        {"subnets or groups restrict", {{{tag}, {}, true}}, 42, false},
        {"list collected across announcements", {{{tag}, {}, false}, {{"x"}, {42}, false}}, 42, true},
        {"list from another announcement excludes", {{{tag}, {}, false}, {{"x"}, {43}, false}}, 42, false},
    };
    for (const auto& c : cases) EXPECT_EQ(gate_admits(c.own, tag, c.sender), c.admitted) << c.what;
    EXPECT_TRUE(announces_tag({{{"a", tag}, {43}, true}}, tag));
    EXPECT_FALSE(announces_tag({{{"a"}, {}, false}}, tag));
}

TEST(Gate, AdmitsRemembersTheRouteAndStripsAdmissionHeaders) {
    FakeNode node;
    node.own = {{{"zrpc:echo"}, {}, false}};
    const EntityBytes caller = entity(7);
    node.peers[42] = caller;
    const std::uint64_t origin = origin_of(caller);
    ReplyRouteCache routes(16);

    const RpcRequest plain = echo_request({{"a", "1"}}, "has zor-org-admission inside");
    InboundRpcFrame f{request_frame(origin, 9, plain), 3, origin, 42};
    auto v = capability_gate(node, routes, f, "echo", "zrpc:echo", nullptr);
    ASSERT_TRUE(std::holds_alternative<GateAdmit>(v));
    EXPECT_EQ(std::get<GateAdmit>(v).frame.payload, f.payload) << "the text in a body is not a header";
    EXPECT_EQ(routes.get(ReplyRouteKey{42, origin, 9}), (ReplyRoute{42, 3}));

    RpcRequest with = echo_request({{"zor-org-admission", "p1"}, {"a", "1"}, {"zor-org-admission", "p2"}});
    InboundRpcFrame g{request_frame(origin, 10, with), 3, origin, 42};
    v = capability_gate(node, routes, g, "echo", "zrpc:echo", nullptr);
    ASSERT_TRUE(std::holds_alternative<GateAdmit>(v));
    const Bytes& out = std::get<GateAdmit>(v).frame.payload;
    EXPECT_TRUE(std::equal(out.begin(), out.begin() + 32, g.payload.begin())) << "header and hash word kept";
    auto decoded = RpcRequest::decode(out.slice(32));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, echo_request({{"a", "1"}}));

    // A sender that is not a connected peer: admitted, no route remembered.
    InboundRpcFrame h{request_frame(99, 11, plain), 4, 99, 0};
    EXPECT_TRUE(std::holds_alternative<GateAdmit>(capability_gate(node, routes, h, "echo", "zrpc:echo", nullptr)));
    EXPECT_EQ(routes.size(), 2u);

    // Refused: no route is left behind.
    node.own = {{{"zrpc:echo"}, {43}, false}};
    InboundRpcFrame r{request_frame(origin, 12, plain), 3, origin, 42};
    v = capability_gate(node, routes, r, "echo", "zrpc:echo", nullptr);
    ASSERT_TRUE(std::holds_alternative<GateDenied>(v));
    EXPECT_EQ(std::get<GateDenied>(v).call_id, 12u);
    EXPECT_EQ(std::get<GateDenied>(v).from, 42u);
    EXPECT_EQ(std::get<GateDenied>(v).origin, origin);
    EXPECT_FALSE(routes.get(ReplyRouteKey{42, origin, 12}));
}

TEST(Gate, CallerOriginMustBeThePeersEntity) {
    FakeNode node;
    node.peers[42] = entity(7);
    const std::uint64_t origin = origin_of(entity(7));
    EXPECT_EQ(std::get<EntityBytes>(verify_caller_origin(node, 42, origin)), entity(7));
    EXPECT_EQ(std::get<OriginRefusal>(verify_caller_origin(node, 42, origin + 1)), OriginRefusal::OriginMismatch);
    EXPECT_EQ(std::get<OriginRefusal>(verify_caller_origin(node, 43, origin)), OriginRefusal::SenderUnknown);
    EXPECT_EQ(std::get<OriginRefusal>(verify_caller_origin(node, 0, origin)), OriginRefusal::SenderUnknown);
}

TEST(Gate, RefusalBuckets) {
    std::map<std::uint16_t, std::uint8_t> want;
    for (std::uint16_t c = 0; c <= 36; ++c) want[c] = 0;
    want[4] = 1;
    for (std::uint16_t c : {9, 11, 28, 29, 32, 33, 34, 35}) want[c] = 2;
    want[255] = 2;
    for (auto [code, bucket] : want) EXPECT_EQ(refusal_bucket(code), bucket) << code;
}

TEST(Gate, FailureLimiterChargesRefillsAndEvictsTheLeastRecentlySeen) {
    using namespace std::chrono;
    const auto t0 = steady_clock::time_point{} + hours(1);
    AdmissionFailureLimiter lim({.max_entries = 2, .burst = 3, .refill_per_sec = 2});
    EXPECT_EQ(lim.tokens(7, t0), 3u) << "a sender without a bucket has the burst";
    for (int i = 0; i < 5; ++i) lim.charge(7, t0);
    EXPECT_EQ(lim.tokens(7, t0), 0u) << "never below zero";
    EXPECT_EQ(lim.tokens(7, t0 + milliseconds(999)), 0u) << "refill by whole seconds";
    EXPECT_EQ(lim.tokens(7, t0 + seconds(1)), 2u);
    EXPECT_EQ(lim.tokens(7, t0 + seconds(100)), 3u) << "capped at the burst";

    lim.charge(8, t0 + seconds(101));
    lim.charge(7, t0 + seconds(102));  // 7 seen more recently than 8
    lim.charge(9, t0 + seconds(103));  // evicts 8
    EXPECT_EQ(lim.size(), 2u);
    EXPECT_EQ(lim.tokens(8, t0 + seconds(103)), 3u) << "evicted: starts full again";
    EXPECT_EQ(lim.tokens(9, t0 + seconds(103)), 2u);
}

TEST(Gate, FrameConsumersSurviveMutatedFrames) {
    // Mutations of a valid REQUEST (bytes flipped, cut short, grown) and
    // random bytes: every consumer of a peer's frame answers without
    // reading past the end; an admitted frame is the input or a re-encoding.
    FakeNode node;
    node.own = {{{"zrpc:echo"}, {}, false}};
    node.peers[42] = entity(7);
    ReplyRouteCache routes(64);
    const Bytes valid = request_frame(origin_of(entity(7)), 9,
                                      echo_request({{"zor-org-admission", "proof"}, {"a", "1"}}));
    std::mt19937_64 rng(20261217);
    for (int i = 0; i < 20000; ++i) {
        std::vector<std::uint8_t> f(valid.begin(), valid.end());
        switch (rng() % 4) {
            case 0: f[rng() % f.size()] ^= static_cast<std::uint8_t>(1 + rng() % 255); break;
            case 1: f.resize(rng() % f.size()); break;
            case 2: f.insert(f.begin() + static_cast<long>(rng() % f.size()), static_cast<std::uint8_t>(rng())); break;
            default:
                f.resize(rng() % 96);
                for (auto& b : f) b = static_cast<std::uint8_t>(rng());
        }
        const Bytes frame = Bytes::from_vector(std::move(f));
        InboundRpcFrame in{frame, 3, origin_of(entity(7)), (rng() & 1) ? 42u : 0u};
        auto v = capability_gate(node, routes, in, "echo", "zrpc:echo", nullptr);
        if (auto* a = std::get_if<GateAdmit>(&v); a && a->frame.payload != frame) {
            ASSERT_GE(a->frame.payload.size(), 32u);
            ASSERT_TRUE(RpcRequest::decode(a->frame.payload.slice(32))) << "a re-encoding decodes";
        }
        (void)is_response_fragment(frame);
        (void)check_reply_frame_size(frame);
        (void)insert_channel_hash(frame, 1);
    }
}

}  // namespace gate_test
}  // namespace zor::rpc
