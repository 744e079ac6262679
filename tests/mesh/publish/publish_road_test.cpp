// Channel membership and publish between real nodes on 127.0.0.1: A
// publishes "news" (open) and "sensors/temp" (a token rooted at R); B and
// C subscribe. Also the fan-out's failure modes and the packet size limit.
#include <gtest/gtest.h>

#include <string>

#include "base/hex.h"
#include "channel/name.h"
#include "identity/entity.h"
#include "identity/token.h"
#include "mesh/channels.h"
#include "mesh/config.h"
#include "mesh/identity_proof/counters.h"
#include "mesh/membership/channel_configs.h"
#include "mesh/node.h"
#include "mesh/node_core.h"
#include "mesh/peer_identity.h"
#include "mesh/peer_table.h"
#include "mesh/publish/publish.h"
#include "mesh/transport.h"
#include "net/relay.h"
#include "net/router.h"
#include "net/session/session_socket.h"
#include "net/routing_table.h"
#include "net/udp_transport.h"
#include "rt/sync.h"
#include "rt/time.h"
#include "wire/header.h"
#include "../node_test_util.h"
#include "support/wait.h"

namespace zor::mesh {
namespace publish_publish_road_test {

using testing::NodeTest;
using zor::testing::wait_until;

channel::ChannelName name(std::string_view n) { return *channel::ChannelName::make(n); }
Bytes bytes(std::string_view s) { return Bytes::copy_from(s); }

class PublishRoadTest : public NodeTest {
protected:
    std::shared_ptr<MeshNode> make(identity::EntityKeypair keys, MeshNodeConfig cfg) {
        auto r = run(MeshNode::create(std::move(keys), std::move(cfg)));
        EXPECT_TRUE(r) << r.error().display();
        return r ? *r : nullptr;
    }
    // Connects and accepts wait long: a loaded machine can stall the
    // handshake past the default attempts, and no step here is about a
    // handshake that fails.
    static MeshNodeConfig road_config() {
        auto cfg = loopback_config();
        cfg.handshake_timeout = Duration::from_secs(30);
        return cfg;
    }
    void SetUp() override {
        auto cfg_a = road_config();
        cfg_a.peer_backoff_limit = 3;
        cfg_a.peer_backoff_block = Duration::from_millis(300);
        cfg_a.chain_recheck_interval = Duration::from_millis(100);
        adjust_a(cfg_a);
        a = make(a_keys, cfg_a);
        auto cfg = road_config();
        cfg.membership_ack_timeout = Duration::from_secs(3);
        b = make(b_keys, cfg);
        c = make(identity::EntityKeypair::generate(), cfg);
        ASSERT_TRUE(a && b && c);
        auto from_b = rt->spawn(a->accept(b->node_id()));
        auto from_c = rt->spawn(a->accept(c->node_id()));
        ASSERT_TRUE(wait_until([&] { return a->transport()->socket->receiving(); }));
        for (auto* n : {&b, &c}) {
            auto connected = run((*n)->connect(a->local_addr(), a->core()->static_keys.public_key, a->node_id()));
            ASSERT_TRUE(connected) << connected.error().display();
        }
        ASSERT_TRUE(run(from_b.join()).has_value());
        ASSERT_TRUE(run(from_c.join()).has_value());
        for (auto* n : {&a, &b, &c}) ASSERT_TRUE((*n)->start());

        a->channels()->channel_configs->register_exact(name("news"), {});
        ChannelConfig gated;
        gated.require_token = true;
        gated.token_roots.push_back(root.entity_id());
        a->channels()->channel_configs->register_exact(name("sensors/temp"), gated);
    }
    // A fixture's change to A's configuration.
    virtual void adjust_a(MeshNodeConfig&) {}
    void TearDown() override {
        for (auto* n : {&a, &b, &c}) {
            if (*n) run((*n)->shutdown());
        }
    }
    std::string subscribe(const std::shared_ptr<MeshNode>& who, std::string_view channel) {
        auto r = run(who->membership_request(a->node_id(), name(channel), true, std::nullopt, std::nullopt));
        return r ? std::string("ok") : r.error().display();
    }
    Result<PublishReport, bus::AdapterError> publish(std::string_view channel, std::string_view payload,
                                                     OnFailure mode = OnFailure::BestEffort) {
        PublishConfig config{channel::ChannelKey(name(channel))};
        config.on_failure = mode;
        return run(a->publish(config, bytes(payload)));
    }
    // The payloads B's inbound shard of the channel's publish stream holds.
    std::vector<std::string> received_by_b(std::string_view channel) {
        const uint64_t stream = publish_stream_id(wire::channel_hash(channel));
        const auto shard = static_cast<uint16_t>(stream % b->core()->config.num_shards);
        std::vector<std::string> got;
        auto page = b->poll_shard(shard, 100);
        if (page)
            for (auto& e : page->events) got.emplace_back(e.raw.view());
        return got;
    }
    std::string report_text(const Result<PublishReport, bus::AdapterError>& r) {
        if (!r) return r.error().display();
        std::string s = "{" + std::to_string(r->attempted) + ", " + std::to_string(r->delivered) + ", [";
        for (const auto& [node, e] : r->errors) s += hex_0x(node) + ": " + e.display() + ";";
        return s + "]}";
    }

    identity::EntityKeypair a_keys = identity::EntityKeypair::generate();
    identity::EntityKeypair b_keys = identity::EntityKeypair::generate();
    identity::EntityKeypair root = identity::EntityKeypair::generate();
    std::shared_ptr<MeshNode> a, b, c;
};

TEST_F(PublishRoadTest, SubscribersReceiveTokenChannelsNeedProofsAndRevocationEndsDelivery) {
    // An open channel.
    ASSERT_EQ(subscribe(b, "news"), "ok");
    EXPECT_EQ(report_text(publish("news", "hello")), "{1, 1, []}");
    std::vector<std::string> got;
    ASSERT_TRUE(wait_until([&] {
        for (auto& s : received_by_b("news")) got.push_back(s);
        return !got.empty();
    }));
    EXPECT_EQ(got, std::vector<std::string>{"hello"});

    // A token channel: the proof runs once per session.
    const uint64_t temp = wire::channel_hash("sensors/temp");
    auto token = identity::issue_token(root, b_keys.entity_id(), identity::scope::kSubscribe, temp, 3600, 0, 0);
    ASSERT_TRUE(token);
    auto challenges = [&] { return a->peer_identity()->proof_counters->get(IdentityProofEvent::ChallengeIssued); };
    auto with_token = [&] {
        auto r = run(b->subscribe_channel_with_token(a->node_id(), name("sensors/temp"), *token));
        return r ? std::string("ok") : r.error().display();
    };
    ASSERT_EQ(with_token(), "ok");
    EXPECT_EQ(a->peer_identity()->entities.get(b->node_id()), b_keys.entity_id());
    ASSERT_EQ(with_token(), "ok");
    EXPECT_EQ(challenges(), 1u);

    // A has no publish chain for the channel yet.
    EXPECT_EQ(report_text(publish("sensors/temp", "21.5")), "connection error: channel: publish denied by channel ACL");
    auto publish_token =
        identity::issue_token(root, a_keys.entity_id(), identity::scope::kPublish, temp, 3600, 0, /*generation*/ 1);
    ASSERT_TRUE(publish_token);
    a->channels()->token_cache->install(*publish_token);
    EXPECT_EQ(report_text(publish("sensors/temp", "21.5")), "{1, 1, []}");
    got.clear();
    ASSERT_TRUE(wait_until([&] {
        for (auto& s : received_by_b("sensors/temp")) got.push_back(s);
        return !got.empty();
    }));
    EXPECT_EQ(got, std::vector<std::string>{"21.5"});

    // R revokes generation 0 (B's chain; A's token is generation 1).
    // The revalidation loop ends the subscription on its next pass: it
    // takes B off the roster first and evicts B's chain just after, so the
    // wait is for both (a pass may be between the two when the roster is
    // looked at).
    a->channels()->token_cache->floors()->insert(root.entity_id(), 1);
    ASSERT_TRUE(wait_until([&] {
        return a->channels()->subscriber_roster->channels_of(b->node_id()).size() == 1 &&
               !a->channels()->subscriber_chains->contains(channel::PeerChannel{b->node_id(), temp});
    }));
    EXPECT_EQ(report_text(publish("sensors/temp", "22.0")), "{0, 0, []}");
}

TEST_F(PublishRoadTest, RefusedSubscribersAreRateLimitedUntilTheBlockPasses) {
    const std::string refused = "connection error: membership request rejected: ";
    for (int i = 0; i < 3; ++i) EXPECT_EQ(subscribe(c, "sensors/temp"), refused + "Some(Unauthorized)");
    EXPECT_EQ(subscribe(c, "news"), refused + "Some(RateLimited)");
    EXPECT_EQ(subscribe(c, "weather"), refused + "Some(RateLimited)");
    // After the block (300 ms) C is evaluated again.
    ASSERT_TRUE(wait_until([&] { return subscribe(c, "news") == "ok"; }));
    EXPECT_EQ(subscribe(c, "weather"), refused + "Some(UnknownChannel)");
    // Unsubscribing is always accepted, held or not.
    EXPECT_EQ(run(c->membership_request(a->node_id(), name("news"), false, std::nullopt, std::nullopt)).has_value(), true);
    EXPECT_EQ(run(c->membership_request(a->node_id(), name("never"), false, std::nullopt, std::nullopt)).has_value(), true);
    EXPECT_TRUE(a->channels()->subscriber_roster->channels_of(c->node_id()).empty());
}

TEST_F(PublishRoadTest, PartitionsAndMissingSessionsFailTheFanOutByMode) {
    ASSERT_EQ(subscribe(b, "news"), "ok");
    const std::string b_id = hex_0x(b->node_id());
    const net::PeerAddr b_path = a->peers()->entry(b->node_id())->addr;
    a->peers()->partitioned.partition(b_path);
    EXPECT_EQ(report_text(publish("news", "x")), "connection error: all 1 peers failed (first: " + b_id +
                                                     ": connection error: publish: peer " + b_id + " is partitioned)");
    EXPECT_EQ(report_text(publish("news", "x", OnFailure::Collect)),
              "{1, 0, [" + b_id + ": connection error: publish: peer " + b_id + " is partitioned;]}");
    a->peers()->partitioned.heal(b_path);

    // Two subscribers without a session around B, in roster order.
    const channel::ChannelKey news(name("news"));
    for (uint64_t ghost : {0x11u, 0x22u}) {
        a->channels()->auth_guard->authorize(ghost, name("news"));
        a->channels()->subscriber_roster->add(news, ghost);
    }
    const std::string ghost_error = ": connection error: publish: no session for subscriber ";
    auto r = publish("news", "y", OnFailure::Collect);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->attempted, 3u);
    EXPECT_EQ(r->delivered, 1u);
    ASSERT_EQ(r->errors.size(), 2u);
    // FailFast stops at the first failure in roster order.
    auto ff = publish("news", "z", OnFailure::FailFast);
    ASSERT_TRUE(ff);
    EXPECT_EQ(ff->attempted, 3u);
    EXPECT_EQ(ff->errors.size(), 1u);
    EXPECT_EQ(ff->delivered + ff->errors.size() <= 3u, true);

    // Only ghosts: BestEffort names the first one's full error.
    a->channels()->subscriber_roster->remove(news, b->node_id());
    const auto first = a->channels()->subscriber_roster->publish_targets(news).front();
    EXPECT_EQ(report_text(publish("news", "w")),
              "connection error: all 2 peers failed (first: " + hex_0x(first) + ghost_error + hex_0x(first) + ")");

    // Nobody subscribed: an empty report.
    EXPECT_EQ(report_text(publish("quiet", "v")), "{0, 0, []}");
}

// A subscriber whose next hop is a relay cannot be sent to without a wait:
// its send leaves the publishing task for the bounded join, while C's goes
// at once; both count, in roster order.
TEST_F(PublishRoadTest, ASendThatMustWaitGoesThroughTheJoinBesideTheImmediateOnes) {
    ASSERT_EQ(subscribe(b, "news"), "ok");
    ASSERT_EQ(subscribe(c, "news"), "ok");
    auto relay = net::UdpTransport::bind(rt->executor(), SocketAddr::v4({127, 0, 0, 1}, 0), 1 << 20, 1 << 20);
    ASSERT_TRUE(relay);
    const auto via_relay = net::PeerAddr::relayed((*relay)->local_addr(), 7);
    a->transport()->router->routes()->add_route(b->node_id(), via_relay);
    a->transport()->router->routes()->learn_route(b->node_id(), via_relay, b->node_id());
    ASSERT_EQ(a->transport()->router->routes()->lookup(b->node_id()), via_relay);

    auto r = publish("news", "through the relay", OnFailure::Collect);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(report_text(r), "{2, 2, []}");
    auto frame = run(rt::timeout(std::chrono::seconds(30), (*relay)->recv_from()));
    ASSERT_TRUE(frame && *frame) << "the relay got nothing";
    const auto got = (**frame).data.span();
    ASSERT_GT(got.size(), net::RELAY_FRAME_HEADER_LEN + wire::HEADER_LEN);
    EXPECT_EQ(got[0], net::RELAY_FRAME_KIND);

    const uint64_t stream = publish_stream_id(wire::channel_hash("news"));
    const auto shard = static_cast<uint16_t>(stream % c->core()->config.num_shards);
    std::vector<std::string> at_c;
    ASSERT_TRUE(wait_until([&] {
        auto page = c->poll_shard(shard, 100);
        if (page)
            for (auto& e : page->events) at_c.emplace_back(e.raw.view());
        return !at_c.empty();
    }));
    EXPECT_EQ(at_c, std::vector<std::string>{"through the relay"});
}

TEST_F(PublishRoadTest, APacketCarriesAt8108FramedBytes) {
    PublishParts parts = make_publish_parts(*a);
    const uint64_t h = wire::channel_hash("news");
    auto send = [&](std::vector<Bytes> events) {
        auto shared = std::make_shared<const std::vector<Bytes>>(std::move(events));
        auto r = run(publish_to_subscriber(parts, shared, b->node_id(), h, publish_stream_id(h),
                                           PublishReliability::FireAndForget));
        return r ? std::string("ok") : r.error().display();
    };
    auto of = [](size_t n) { return Bytes::from_vector(std::vector<uint8_t>(n, 7)); };
    EXPECT_EQ(send({of(8104)}), "ok");
    EXPECT_EQ(send({of(8105)}),
              "connection error: publish payload of 8109 bytes exceeds the 8108-byte single-packet limit; nothing was sent");
    EXPECT_EQ(send({of(4050), of(4050)}), "ok");
    EXPECT_EQ(send(std::vector<Bytes>(2027, Bytes())), "ok");
    EXPECT_EQ(send(std::vector<Bytes>(2028, Bytes())),
              "connection error: publish payload of 8112 bytes exceeds the 8108-byte single-packet limit; nothing was sent");
}

TEST_F(PublishRoadTest, ARequestToAPartitionedPublisherTimesOut) {
    b->peers()->partitioned.partition(b->peers()->entry(a->node_id())->addr);
    EXPECT_EQ(subscribe(b, "news"),
              "connection error: membership ack timeout (3s, 3 attempts) for channel news");
    EXPECT_EQ(b->channels()->pending_membership_acks->len(), 0u);
}

// A's socket behind a gate: while closed, the port takes nothing (a full
// kernel buffer) and wait_writable waits for it to open.
class SendGate final : public net::DatagramPort {
public:
    explicit SendGate(std::shared_ptr<net::DatagramPort> inner) : inner_(std::move(inner)) {}
    const SocketAddr& local_addr() const noexcept override { return inner_->local_addr(); }
    std::optional<Result<size_t, IoError>> try_send(std::span<const uint8_t> d, const SocketAddr& to) override {
        if (closed_.load()) return std::nullopt;
        return inner_->try_send(d, to);
    }
    net::BatchSent try_send_batch(std::span<const net::OutDatagram> out) override {
        if (closed_.load()) return {};
        return inner_->try_send_batch(out);
    }
    std::optional<Result<Received, IoError>> try_recv(std::span<uint8_t> buf) override { return inner_->try_recv(buf); }
    Result<size_t, IoError> try_recv_batch(std::span<RecvSlot> slots) override { return inner_->try_recv_batch(slots); }
    net::PortBatching batching() const noexcept override { return inner_->batching(); }
    rt::Task<Result<void, IoError>> wait_readable() override { return inner_->wait_readable(); }
    rt::Task<Result<void, IoError>> wait_writable() override {
        while (closed_.load()) {
            waits_.fetch_add(1);
            co_await opened_.notified();
        }
        co_return co_await inner_->wait_writable();
    }
    void close() { closed_.store(true); }
    void open() {
        closed_.store(false);
        opened_.notify_waiters();
        opened_.notify_one();
    }
    uint64_t waits() const { return waits_.load(); }

private:
    std::shared_ptr<net::DatagramPort> inner_;
    std::atomic<bool> closed_{false};
    std::atomic<uint64_t> waits_{0};
    rt::Notify opened_;
};

class GatedPublishRoadTest : public PublishRoadTest {
protected:
    void adjust_a(MeshNodeConfig& cfg) override {
        auto bound = net::UdpTransport::bind(rt->executor(), SocketAddr::v4({127, 0, 0, 1}, 0), 1 << 20, 1 << 20);
        ASSERT_TRUE(bound);
        gate = std::make_shared<SendGate>((*bound)->port());
        cfg.transport = net::UdpTransport::over(gate);
    }
    std::shared_ptr<SendGate> gate;
};

// A full socket buffer is not a failed send: the fan-out waits for room
// (within the datagram deadline) and every subscriber is sent to.
TEST_F(GatedPublishRoadTest, AFullSocketMakesTheFanOutWaitNotFail) {
    ASSERT_EQ(subscribe(b, "news"), "ok");
    ASSERT_EQ(subscribe(c, "news"), "ok");
    gate->close();
    PublishConfig config{channel::ChannelKey(name("news"))};
    auto publishing = rt->spawn(a->publish(config, bytes("after the wait")));
    ASSERT_TRUE(wait_until([&] { return gate->waits() > 0; }));
    EXPECT_FALSE(publishing.is_finished());
    gate->open();
    auto r = run(publishing.join());
    ASSERT_TRUE(r);
    EXPECT_EQ(report_text(*r), "{2, 2, []}");
    EXPECT_TRUE(wait_until([&] { return received_by_b("news") == std::vector<std::string>{"after the wait"}; }));
}

}  // namespace publish_publish_road_test
}  // namespace zor::mesh
