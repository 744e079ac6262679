// A started node's receive side over real UDP on 127.0.0.1: the socket and
// the injection queue take one path into the dispatch, and poll_shard reads
// what it queued.
#include <gtest/gtest.h>

#include "dispatch_test_util.h"
#include "identity/entity.h"
#include "mesh/dispatch/session_handler.h"
#include "mesh/inbound.h"
#include "mesh/lifecycle.h"
#include "mesh/liveness.h"
#include "mesh/node.h"
#include "mesh/node_core.h"
#include "mesh/peer_table.h"
#include "net/peer_session.h"
#include "rt/join.h"
#include "mesh/transport.h"
#include "net/session/session_socket.h"
#include "net/udp_transport.h"
#include "node_test_util.h"
#include "support/wait.h"

namespace zor::mesh {
namespace node_receive_test {

using testing::events_of;
using testing::flipped;
using testing::NodeTest;
using testing::SessionPair;
using zor::testing::wait_until;

constexpr uint64_t kRemoteNode = 99;

class NodeReceiveTest : public NodeTest {
protected:
    void SetUp() override {
        auto cfg = loopback_config();
        cfg.num_shards = 4;
        auto made = run(MeshNode::create(identity::EntityKeypair::generate(), std::move(cfg)));
        ASSERT_TRUE(made) << made.error().display();
        node = *made;
        auto udp = net::UdpTransport::bind(rt->executor(), SocketAddr::v4({127, 0, 0, 1}, 0), 1 << 20, 1 << 20);
        ASSERT_TRUE(udp);
        remote = *udp;
        pair = std::make_unique<SessionPair>(net::PeerAddr::udp(remote->local_addr()), true);
        node->transport()->socket->sessions()->insert(
            {pair->local, make_session_handler(*node, kRemoteNode, pair->local)});
    }
    void TearDown() override {
        if (node) run(node->shutdown());
    }

    void send(const Bytes& d) {
        auto sent = remote->try_send_raw(d, node->local_addr());
        ASSERT_TRUE(sent && *sent);
    }
    void inject(const Bytes& d) { ASSERT_TRUE(node->inject_datagram({d.begin(), d.end()}, remote->local_addr())); }
    net::session::SessionDropStats drops() const { return node->transport()->socket->drops(); }

    // Everything shard `shard` holds once it holds `n` events.
    std::vector<std::string> wait_for(uint16_t shard, size_t n) {
        std::vector<std::string> got;
        wait_until([&] {
            auto page = node->poll_shard(shard, 1000);
            if (!page) return true;
            for (auto& e : page->events) got.push_back(e.id + "=" + std::string(e.raw.view()));
            return got.size() >= n;
        });
        return got;
    }

    std::shared_ptr<MeshNode> node;
    std::shared_ptr<net::UdpTransport> remote;
    std::unique_ptr<SessionPair> pair;
};

TEST_F(NodeReceiveTest, SocketAndInjectionShareOnePathAndOneReplayWindow) {
    ASSERT_TRUE(node->start());
    // Stream 6 lives on shard 2 of 4.
    send(pair->packet(6, 0, events_of({"a", "b", "c"})));
    EXPECT_EQ(wait_for(2, 3), (std::vector<std::string>{"0:0=a", "0:1=b", "0:2=c"}));

    const Bytes injected = pair->packet(6, 1, events_of({"d"}));
    inject(injected);
    EXPECT_EQ(wait_for(2, 1), (std::vector<std::string>{"1:0=d"}));
    // The same packet again, injected and over the socket: opened once.
    inject(injected);
    send(injected);
    EXPECT_TRUE(wait_until([&] { return drops().replay == 2; }));
    // A flipped tag, injected: dropped, counted.
    const Bytes forged = pair->packet(6, 2, events_of({"forged"}));
    inject(flipped(forged, forged.size() - 1));
    EXPECT_TRUE(wait_until([&] { return drops().failed_open == 1; }));
    // Order behind the drops: a last packet shows nothing else was queued.
    // (The session is reliable: the forged sequence 2 never arrived, so the
    // next packet delivered in order is a genuine 2.)
    send(pair->packet(6, 2, events_of({"e"})));
    EXPECT_EQ(wait_for(2, 1), (std::vector<std::string>{"2:0=e"}));

    // The peer was learned where its packets come from.
    EXPECT_EQ(node->liveness()->addresses->get(kRemoteNode), net::PeerAddr::udp(remote->local_addr()));
}

TEST_F(NodeReceiveTest, InjectionQueueIsBoundedAndDrainsOnStart) {
    // Not started: the queue fills and refuses the rest, counted.
    for (size_t i = 0; i < net::session::kInjectedQueueCapacity; ++i) {
        ASSERT_TRUE(node->inject_datagram({7}, remote->local_addr()));
    }
    EXPECT_FALSE(node->inject_datagram({7}, remote->local_addr()));
    EXPECT_EQ(drops().injected_refused, 1u);
    ASSERT_TRUE(node->start());
    // Each one-byte datagram reaches the classifier, which drops it.
    EXPECT_TRUE(wait_until([&] {
        return node->inbound()->counters->get(InboundDrop::TooShort) == net::session::kInjectedQueueCapacity;
    }));
}

TEST_F(NodeReceiveTest, PollAfterShutdownIsRefused) {
    ASSERT_TRUE(node->start());
    auto empty = node->poll_shard(9, 10);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->events.empty());
    EXPECT_FALSE(empty->has_more);
    run(node->shutdown());
    auto refused = node->poll_shard(0, 10);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), "fatal error: MeshNode has been shut down");
    // After shutdown nothing is taken in.
    EXPECT_FALSE(node->inject_datagram({7}, remote->local_addr()));
}

TEST_F(NodeTest, ASessionFromAHandshakeDeliversToThePeersShards) {
    auto make = [&] {
        auto r = run(MeshNode::create(identity::EntityKeypair::generate(), loopback_config()));
        EXPECT_TRUE(r) << r.error().display();
        return r ? *r : nullptr;
    };
    auto a = make(), b = make();
    ASSERT_TRUE(a && b);
    // B accepts A before its start; A connects; both start.
    auto accepted = rt->spawn(b->accept(a->node_id()));
    auto connected = run(a->connect(b->local_addr(), b->core()->static_keys.public_key, b->node_id()));
    ASSERT_TRUE(connected) << connected.error().display();
    ASSERT_TRUE(run(accepted.join()).has_value());
    ASSERT_TRUE(a->start());
    ASSERT_TRUE(b->start());

    // A seals three events on its session with B and sends them.
    auto session = a->peers()->session_of(b->node_id());
    ASSERT_TRUE(session);
    const auto events = events_of({"x", "y", "z"});
    const Bytes packet = *session->pool().acquire()->build(0, 0, events, 0);
    auto sent = a->transport()->socket->transport()->try_send_raw(packet, b->local_addr());
    ASSERT_TRUE(sent && *sent);

    std::vector<std::string> got;
    EXPECT_TRUE(wait_until([&] {
        auto page = b->poll_shard(0, 10);
        if (page) {
            for (auto& e : page->events) got.push_back(e.id + "=" + std::string(e.raw.view()));
        }
        return got.size() >= 3;
    }));
    EXPECT_EQ(got, (std::vector<std::string>{"0:0=x", "0:1=y", "0:2=z"}));
    EXPECT_EQ(b->liveness()->addresses->get(a->node_id()), net::PeerAddr::udp(a->local_addr()));
    run(a->shutdown());
    run(b->shutdown());
}

}  // namespace node_receive_test
}  // namespace zor::mesh
