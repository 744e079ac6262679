// Routed connections on the simulated network: A and B cannot reach each
// other, both hold sessions with R. A connects to B through R; B's answer
// comes back through R. A refused answer rolls B's installation back; a
// captured message 1 sent again from elsewhere installs nothing; a flood of
// forged routed handshakes is paced and every one of them counted.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "capability/capability_set.h"
#include "identity/entity.h"
#include "mesh/capability/capability_index.h"
#include "mesh/capability_state.h"
#include "mesh/connect/routed_handshake.h"
#include "mesh/nat_state.h"
#include "mesh/node.h"
#include "mesh/node_core.h"
#include "mesh/peer_table.h"
#include "mesh/inbound.h"
#include "mesh/route/forwarding.h"
#include "mesh/routing.h"
#include "net/session/session_socket.h"
#include "mesh/transport.h"
#include "mesh/streams/stream_inbox.h"
#include "mesh/streams/stream_types.h"
#include "net/peer_session.h"
#include "net/udp_transport.h"
#include "node_test_util.h"
#include "support/simnet.h"
#include "support/wait.h"
#include "wire/header.h"

namespace zor::mesh {
namespace routed_road_test {

using ::zor::testing::Ipv4;
using ::zor::testing::SimNet;
using ::zor::testing::wait_until;

constexpr Ipv4 kA{203, 0, 113, 1};
constexpr Ipv4 kR{203, 0, 113, 2};
constexpr Ipv4 kB{203, 0, 113, 3};
constexpr Ipv4 kE{203, 0, 113, 9};  // a stranger that replays and forges
constexpr uint16_t kPort = 9000;

// The datagrams one host sent to another, as the tap saw them.
struct Capture {
    std::mutex lock;
    std::vector<std::vector<uint8_t>> datagrams;
    void add(std::span<const uint8_t> d) {
        std::lock_guard g(lock);
        datagrams.emplace_back(d.begin(), d.end());
    }
    std::vector<std::vector<uint8_t>> take() {
        std::lock_guard g(lock);
        return std::exchange(datagrams, {});
    }
};

bool is_routed_handshake(const std::vector<uint8_t>& d) {
    return d.size() > 18 + wire::HEADER_LEN && d[0] == 'R' && d[1] == 'T' &&
           (d[18 + 3] & wire::FLAG_HANDSHAKE) != 0;
}

class RoutedRoadTest : public testing::NodeTest {
protected:
    SimNet net{16};

    std::shared_ptr<MeshNode> make(Ipv4 ip) {
        auto cfg = loopback_config();
        cfg.transport = net.transport(SocketAddr::v4(ip, kPort));
        cfg.handshake_timeout = Duration::from_secs(2);  // the refused attempt waits it out once
        cfg.handshake_retries = 1;
        // One pacing window for the whole test: admissions never refill.
        cfg.handshake_pacing.window = Duration::from_secs(3600);
        std::array<uint8_t, 32> seed{};
        std::random_device rd;
        for (auto& x : seed) x = static_cast<uint8_t>(rd());
        auto n = run(MeshNode::create(identity::EntityKeypair::from_seed(seed), std::move(cfg)));
        if (!n) ADD_FAILURE() << n.error().display();
        return n ? *n : nullptr;
    }

    // A direct session from `from` to `to` (both not started). One attempt
    // each way is configured, so a loaded machine may let it outlive its
    // timeout: the pair then tries again, up to the wait's limit.
    void link(const std::shared_ptr<MeshNode>& from, const std::shared_ptr<MeshNode>& to) {
        ASSERT_TRUE(wait_until([&] {
            auto accepted = rt->spawn(to->accept(from->node_id()));
            auto connected = run(from->connect(to->local_addr(), to->core()->static_keys.public_key, to->node_id()));
            auto joined = run(accepted.join());
            return connected && joined && *joined;
        }));
    }

    void TearDown() override {
        for (auto* n : {&a, &r, &b}) {
            if (*n) run((*n)->shutdown());
        }
    }

    std::shared_ptr<MeshNode> a, r, b;
};

TEST_F(RoutedRoadTest, ConnectViaARelayRollbackReplayAndForgedFlood) {
    a = make(kA);
    r = make(kR);
    b = make(kB);
    ASSERT_TRUE(a && r && b);
    net.block(kA, kB);
    net.block(kB, kA);

    // A and B each hold a direct session with R.
    link(a, r);
    link(b, r);
    ASSERT_TRUE(a->start() && r->start() && b->start());

    Capture a_to_r;
    net.tap(kA, kR, [&](const SocketAddr&, const SocketAddr&, std::span<const uint8_t> d) { a_to_r.add(d); });
    const auto b_key = b->core()->static_keys.public_key;
    const RoutedCounters& b_counts = b->nat()->routed->counters;

    // B's answer towards R is refused: the installation it made for A is
    // undone and A's attempt times out.
    net.block(kB, kR, SimNet::Block::Refuse);
    auto failed = run(a->connect_via(r->local_addr(), b_key, b->node_id()));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().display(), "connection error: handshake timeout");
    ASSERT_TRUE(wait_until([&] { return b_counts.rollbacks.load() == 1; }));
    EXPECT_FALSE(b->peers()->entry(a->node_id()));
    EXPECT_EQ(b->nat()->routed->counters.answers_sent.load(), 0u);
    net.unblock(kB, kR);

    // Through R: A's path to B and B's path to A both go via R, and the
    // handshake crossed one relay each way. A loaded machine may let an
    // attempt outlive its timeout; the call is then made again, up to the
    // wait's limit (B answers every one that reached it).
    a_to_r.take();
    Result<uint64_t, bus::AdapterError> via = Err(bus::AdapterError::connection("not tried"));
    ASSERT_TRUE(wait_until([&] {
        via = run(a->connect_via(r->local_addr(), b_key, b->node_id()));
        return via.has_value();
    })) << via.error().display();
    EXPECT_EQ(*via, b->node_id());
    auto a_entry = a->peers()->entry(b->node_id());
    ASSERT_TRUE(a_entry);
    EXPECT_EQ(a_entry->kind, PeerPathKind::Routed);
    EXPECT_EQ(a_entry->addr, net::PeerAddr::udp(r->local_addr()));
    EXPECT_TRUE(a_entry->relayed);
    // B's current session is the one A completed.
    ASSERT_TRUE(wait_until([&] {
        auto e = b->peers()->entry(a->node_id());
        return e && e->session->session_id() == a_entry->session->session_id();
    }));
    const uint64_t answers = b_counts.answers_sent.load();
    EXPECT_GE(answers, 1u);
    auto b_entry = b->peers()->entry(a->node_id());
    ASSERT_TRUE(b_entry);
    EXPECT_EQ(b_entry->kind, PeerPathKind::Routed);
    EXPECT_EQ(b_entry->addr, net::PeerAddr::udp(r->local_addr()));
    EXPECT_TRUE(b_entry->relayed);
    // The message 1 of the attempt that made the session: the last one sent.
    std::vector<uint8_t> msg1;
    for (auto& d : a_to_r.take()) {
        if (is_routed_handshake(d)) msg1 = d;
    }
    ASSERT_FALSE(msg1.empty());
    // RouteHeader {ttl 16, hop 0, flags 0, byte 0, A's id low 32, B's id}.
    EXPECT_EQ(std::vector<uint8_t>(msg1.begin(), msg1.begin() + 6),
              (std::vector<uint8_t>{0x52, 0x54, 0x10, 0x00, 0x00, 0x00}));

    // A stream packet reaches B; on the wire from A to R it is routed.
    auto inbox = b->open_stream_inbox(7, 16);
    auto stream = a->open_stream(b->node_id(), 7, streams::StreamOpenConfig{});
    ASSERT_TRUE(stream) << stream.error().display();
    ASSERT_TRUE(run(a->send_on_stream(*stream, {Bytes::copy_from(std::string_view("through R"))})));
    auto got = inbox->recv(30, 0);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->payload.view(), "through R");
    EXPECT_EQ(got->peer_node_id, a->node_id());
    bool routed_data_seen = false;
    for (auto& d : a_to_r.take()) {
        if (d.size() > 24 && !is_routed_handshake(d) &&
            std::vector<uint8_t>(d.begin(), d.begin() + 6) ==
                std::vector<uint8_t>{0x52, 0x54, 0x08, 0x00, 0x00, 0x00}) {
            routed_data_seen = true;
        }
    }
    EXPECT_TRUE(routed_data_seen);

    // The captured message 1, sent again from a stranger's address straight
    // to B, installs nothing: B's session for A stays as it was, and B only
    // repeats its recorded answer to where the first one went (through R to
    // A), never to the stranger.
    auto e = *net.bind(SocketAddr::v4(kE, kPort));
    std::atomic<int> b_to_e{0}, b_to_r_handshakes{0};
    net.tap(kB, kE, [&](const SocketAddr&, const SocketAddr&, std::span<const uint8_t>) { b_to_e.fetch_add(1); });
    net.tap(kB, kR, [&](const SocketAddr&, const SocketAddr&, std::span<const uint8_t> d) {
        if (is_routed_handshake(std::vector<uint8_t>(d.begin(), d.end()))) b_to_r_handshakes.fetch_add(1);
    });
    const uint64_t repeated_before = b_counts.answers_repeated.load();
    ASSERT_TRUE(e->try_send(msg1, b->local_addr()));
    ASSERT_TRUE(wait_until([&] { return b_to_r_handshakes.load() == 1; }));
    EXPECT_EQ(b_counts.answers_repeated.load(), repeated_before + 1);
    EXPECT_EQ(b_to_e.load(), 0);
    auto still = b->peers()->entry(a->node_id());
    ASSERT_TRUE(still);
    EXPECT_EQ(still->session->session_id(), b_entry->session->session_id());
    EXPECT_EQ(still->addr, b_entry->addr);

    // 1,000 forged routed handshakes from the stranger: each one paced or
    // failing to read, none answered, none installed.
    std::mt19937_64 gen(5);
    const uint64_t before = b_counts.read_failures.load();
    for (int i = 0; i < 1000; ++i) {
        std::vector<uint8_t> noise(48);
        for (auto& x : noise) x = static_cast<uint8_t>(gen());
        const uint32_t source = static_cast<uint32_t>(gen());
        Bytes frame = routed_handshake_frame(source, b->node_id(), noise);
        ASSERT_TRUE(e->try_send({frame.data(), frame.size()}, b->local_addr()));
    }
    auto forged_counted = [&] {
        return b_counts.handshake_paced_drops.load() + b_counts.read_failures.load() - before;
    };
    ASSERT_TRUE(wait_until([&] { return forged_counted() == 1000; })) << forged_counted();
    // The stranger's own budget (5 plus the shared excess) is all it got.
    EXPECT_GE(b_counts.handshake_paced_drops.load(), 1000u - 64u);
    EXPECT_EQ(b_counts.answers_sent.load(), answers);
    EXPECT_EQ(b->peers()->sessions.len(), 2u);  // R and A
}

// A routed handshake that reached B without crossing a relay gets what a
// direct connect gets: B's own announcement and then the replay of the
// relayed announcements B holds (here X's, which A could learn from nobody
// else).
TEST_F(RoutedRoadTest, AHandshakeStraightToTheResponderGetsTheAnnouncementReplay) {
    a = make(kA);
    r = make(kR);  // X: B's only other peer
    b = make(kB);
    ASSERT_TRUE(a && r && b);
    link(r, b);
    ASSERT_TRUE(a->start() && r->start() && b->start());
    ASSERT_TRUE(run(r->announce_capabilities(capability::CapabilitySet{}.with_tag("x-only"))));
    auto has_x_tag = [&](const MeshNode& n) {
        auto tags = n.capabilities()->index->node_tags(r->node_id());
        return tags && std::find(tags->begin(), tags->end(), "x-only") != tags->end();
    };
    ASSERT_TRUE(wait_until([&] { return has_x_tag(*b); }));
    ASSERT_TRUE(run(b->announce_capabilities(capability::CapabilitySet{}.with_tag("b-own"))));

    // Straight to B's own address: hop count 0.
    Result<uint64_t, bus::AdapterError> via = Err(bus::AdapterError::connection("not tried"));
    ASSERT_TRUE(wait_until([&] {
        via = run(a->connect_via(b->local_addr(), b->core()->static_keys.public_key, b->node_id()));
        return via.has_value();
    })) << via.error().display();
    auto entry = a->peers()->entry(b->node_id());
    ASSERT_TRUE(entry);
    EXPECT_FALSE(entry->relayed);
    ASSERT_TRUE(wait_until([&] { return has_x_tag(*a); }));
    EXPECT_TRUE(wait_until([&] {
        auto tags = a->capabilities()->index->node_tags(b->node_id());
        return tags && std::find(tags->begin(), tags->end(), "b-own") != tags->end();
    }));
}

}  // namespace routed_road_test
}  // namespace zor::mesh
