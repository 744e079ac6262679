// Many peers reaching one node with connect/accept: message 1 repeated
// within an attempt gets through loss and through the node's stranger
// pacing, the node answers every repeat of a message 1 it read with the
// message 2 it already sent (one handshake state per initiator, never a
// second session), and hundreds of peers connect at once over real UDP.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <random>
#include <span>
#include <vector>

#include "identity/entity.h"
#include "mesh/node.h"
#include "mesh/node_core.h"
#include "mesh/peer_table.h"
#include "mesh/transport.h"
#include "net/session/session_socket.h"
#include "node_test_util.h"
#include "support/simnet.h"
#include "support/wait.h"
#include "wire/header.h"

namespace zor::mesh {
namespace many_peers_test {

using testing::NodeTest;
using ::zor::testing::Ipv4;
using ::zor::testing::SimNet;
using ::zor::testing::wait_until;

bool is_handshake(std::span<const uint8_t> d) {
    return d.size() == wire::HEADER_LEN + 48 && (d[3] & wire::FLAG_HANDSHAKE) != 0;
}

class ManyPeersTest : public NodeTest {
protected:
    std::shared_ptr<MeshNode> make(MeshNodeConfig cfg) {
        std::array<uint8_t, 32> seed{};
        std::random_device rd;
        for (auto& x : seed) x = static_cast<uint8_t>(rd());
        auto n = run(MeshNode::create(identity::EntityKeypair::from_seed(seed), std::move(cfg)));
        if (!n) ADD_FAILURE() << n.error().display();
        return n ? *n : nullptr;
    }

    // One attempt, long enough that only repeats within it can complete a
    // handshake whose first copies were lost; repeats from 20 ms on.
    static MeshNodeConfig one_attempt(MeshNodeConfig cfg) {
        cfg.handshake_timeout = Duration::from_secs(60);
        cfg.handshake_retries = 1;
        cfg.timings.handshake_repeat_first = Duration::from_millis(20);
        return cfg;
    }

    void TearDown() override {
        for (auto& n : nodes) {
            if (n) run(n->shutdown());
        }
    }

    std::vector<std::shared_ptr<MeshNode>> nodes;
};

// The first message 1 and its first repeat are lost, then the first
// message 2: the same attempt completes through its repeats, the hub
// answering the later repeat from its record (no second Noise read, no
// second session).
TEST_F(ManyPeersTest, LostMessagesOneAndTwoAreCoveredByRepeatsWithinOneAttempt) {
    SimNet net{7};
    constexpr Ipv4 kHub{198, 51, 100, 1};
    constexpr Ipv4 kPeer{198, 51, 100, 2};
    auto config_at = [&](Ipv4 ip) {
        auto cfg = one_attempt(loopback_config());
        cfg.transport = net.transport(SocketAddr::v4(ip, 9000));
        return cfg;
    };
    auto hub = make(config_at(kHub));
    auto peer = make(config_at(kPeer));
    ASSERT_TRUE(hub && peer);
    nodes = {hub, peer};

    std::atomic<int> msg1_sent{0}, msg2_sent{0};
    net.tap(kPeer, kHub, [&](const SocketAddr&, const SocketAddr&, std::span<const uint8_t> d) {
        if (is_handshake(d)) ++msg1_sent;
    });
    net.tap(kHub, kPeer, [&](const SocketAddr&, const SocketAddr&, std::span<const uint8_t> d) {
        if (is_handshake(d)) ++msg2_sent;
    });
    net.block(kPeer, kHub);
    net.block(kHub, kPeer);

    auto accepted = rt->spawn(hub->accept(peer->node_id()));
    auto connected = rt->spawn(peer->connect(hub->local_addr(), hub->core()->static_keys.public_key, hub->node_id()));
    ASSERT_TRUE(wait_until([&] { return msg1_sent.load() >= 2; }));
    net.unblock(kPeer, kHub);
    ASSERT_TRUE(wait_until([&] { return msg2_sent.load() >= 1; }));
    net.unblock(kHub, kPeer);

    auto c = run(connected.join());
    ASSERT_TRUE(c && *c) << (c ? c->error().display() : "join failed");
    auto a = run(accepted.join());
    ASSERT_TRUE(a && *a) << (a ? a->error().display() : "join failed");
    EXPECT_EQ(**a, peer->local_addr());

    // Every message 2 after the first was the recorded answer sent again.
    const auto& socket = *hub->transport()->socket;
    EXPECT_GE(msg2_sent.load(), 2);
    EXPECT_TRUE(wait_until([&] { return socket.replies_sent() == static_cast<uint64_t>(msg2_sent.load() - 1); }));
    EXPECT_EQ(socket.sessions()->size(), 1u);
    EXPECT_EQ(socket.drops().unread, 0u);
    // Both ends hold the same one session.
    auto at_hub = hub->peers()->session_of(peer->node_id());
    auto at_peer = peer->peers()->session_of(hub->node_id());
    ASSERT_TRUE(at_hub && at_peer);
    EXPECT_EQ(at_hub->session_id(), at_peer->session_id());
}

// 256 peers on 127.0.0.1 connect at once to one node that accepts each of
// them, while its stranger pacing admits only 64 new handshakes a second:
// the rest are refused (counted) and get in through their repeats within
// the one attempt each side makes.
TEST_F(ManyPeersTest, TwoHundredFiftySixPeersConnectAtOnceThroughTheStrangerPacing) {
    constexpr size_t kPeers = 256;
    auto hub_cfg = one_attempt(loopback_config());
    hub_cfg.handshake_pacing.total = 64;
    auto hub = make(std::move(hub_cfg));
    ASSERT_TRUE(hub);
    nodes.push_back(hub);
    std::vector<std::shared_ptr<MeshNode>> peers;
    for (size_t i = 0; i < kPeers; ++i) {
        auto n = make(one_attempt(loopback_config()));
        ASSERT_TRUE(n);
        peers.push_back(n);
        nodes.push_back(n);
    }
    std::vector<rt::JoinHandle<Result<SocketAddr, bus::AdapterError>>> accepts;
    for (auto& p : peers) accepts.push_back(rt->spawn(hub->accept(p->node_id())));
    std::vector<rt::JoinHandle<Result<void, bus::AdapterError>>> connects;
    const auto key = hub->core()->static_keys.public_key;
    for (auto& p : peers) connects.push_back(rt->spawn(p->connect(hub->local_addr(), key, hub->node_id())));

    for (size_t i = 0; i < kPeers; ++i) {
        auto c = run(connects[i].join());
        ASSERT_TRUE(c && *c) << i << ": " << (c ? c->error().display() : "join failed");
        auto a = run(accepts[i].join());
        ASSERT_TRUE(a && *a) << i << ": " << (a ? a->error().display() : "join failed");
        EXPECT_EQ(**a, peers[i]->local_addr());
    }
    const auto drops = hub->transport()->socket->drops();
    EXPECT_GT(drops.paced_shared, 0u);  // the pacing was in force
    EXPECT_EQ(drops.unread, 0u);
    EXPECT_EQ(hub->transport()->socket->sessions()->size(), kPeers);
    EXPECT_EQ(hub->peers()->sessions.len(), kPeers);
    for (auto& p : peers) {
        auto mine = p->peers()->session_of(hub->node_id());
        auto theirs = hub->peers()->session_of(p->node_id());
        ASSERT_TRUE(mine && theirs);
        EXPECT_EQ(mine->session_id(), theirs->session_id());
    }
}

}  // namespace many_peers_test
}  // namespace zor::mesh
