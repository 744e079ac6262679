// Pooled replies on a session whose datagrams go into a relay tunnel the
// test holds: the tunnel shows the exact datagram, and a closed tunnel
// makes the send fail, so every case waits on what it can observe.
#include "mesh/send/pooled_reply.h"

#include <gtest/gtest.h>

#include <thread>

#include "mesh/dispatch/handler_slots.h"
#include "mesh/send/pooled_sender.h"
#include "net/net_test_util.h"
#include "net/peer_session.h"
#include "net/relay.h"
#include "support/handshake_keys.h"
#include "wire/header.h"
#include "wire/receive.h"

namespace zor::mesh {
namespace pooled_reply_test {

using net::testing::addr;
using net::testing::kDeadline;
using net::testing::wait_until;

constexpr uint64_t kPeer = 7;

class PooledReplyTest : public net::testing::NetTest {
protected:
    void SetUp() override {
        auto [local_keys, remote_keys] = zor::testing::handshake_keys();
        session = net::PeerSession::create(local_keys, dest, 1, false);
        remote = net::PeerSession::create(remote_keys, net::PeerAddr::udp(addr("127.0.0.1", 1)), 1, false);
        ctx.peers = std::make_shared<PeerTable>(4);
        ctx.peers->sessions.insert(kPeer, SessionEntry{session, dest, PeerPathKind::Relayed});
        ctx.blocked = std::make_shared<ShardedMap<SocketAddr, uint8_t, SocketAddrHash>>(4);
        ctx.pooled = std::make_shared<PooledSender>(net::DatagramSender{transport, tunnels}, rt->executor());
    }
    void TearDown() override { ctx.pooled->close_and_drop(); }

    uint32_t credit(uint16_t stream) { return session->stream_state(stream)->tx_credit_remaining(); }
    std::shared_ptr<net::SendQueueStats> stats() { return ctx.pooled->stats(); }

    // The next datagram in the tunnel, opened by the peer's end: its header
    // and its events.
    std::pair<wire::ZorHeader, std::vector<std::string>> next_reply() {
        auto f = run(rt::timeout(kDeadline, rx.recv()));
        EXPECT_TRUE(f && *f);
        if (!f || !*f) return {};
        const std::vector<uint8_t> datagram((*f)->begin() + net::RELAY_FRAME_HEADER_LEN, (*f)->end());
        EXPECT_GE(datagram.size(), wire::HEADER_LEN);
        const auto h = wire::ZorHeader::decode(std::span<const uint8_t, wire::HEADER_LEN>(datagram.data(), wire::HEADER_LEN));
        last_size = datagram.size();
        BytesMut buf;
        buf.append(datagram);
        auto opened = wire::open_sealed_in_place(remote->rx(), h, std::move(buf));
        EXPECT_TRUE(opened);
        std::vector<std::string> events;
        if (opened) {
            size_t pos = 0;
            for (uint16_t i = 0; i < h.event_count; ++i) {
                uint32_t len = 0;
                for (int k = 3; k >= 0; --k) len = (len << 8) | (*opened)[pos + k];
                events.emplace_back(reinterpret_cast<const char*>(opened->data() + pos + 4), len);
                pos += 4 + len;
            }
        }
        return {h, events};
    }

    std::shared_ptr<net::UdpTransport> transport = bind_loopback();
    std::shared_ptr<net::RelayTunnels> tunnels = std::make_shared<net::RelayTunnels>();
    SocketAddr relay = addr("192.0.2.1", 7000);
    net::PeerAddr dest = net::PeerAddr::relayed(relay, 42);
    net::RelayTunnelReceiver rx = tunnels->register_tunnel(relay, 64);
    std::shared_ptr<net::PeerSession> session;
    std::shared_ptr<net::PeerSession> remote;
    ReplyContext ctx;
    size_t last_size = 0;
};

TEST_F(PooledReplyTest, RepliesGoOutOnTheirOwnStreamChargedAtWireSize) {
    struct Case {
        uint16_t subprotocol;
        std::string payload;
    };
    const Case cases[] = {{0x0500, "migration reply"}, {0x0D00, std::string(19, 'r')}, {0x0D01, ""}, {0x0500, "x"}};
    uint64_t sent = 0;
    uint64_t seq_0500 = 0;
    for (const Case& c : cases) {
        const uint32_t before = credit(c.subprotocol);
        ASSERT_TRUE(reply_to_node(ctx, kPeer, Bytes::copy_from(c.payload), c.subprotocol));
        auto [h, events] = next_reply();
        ASSERT_TRUE(wait_until([&] { return stats()->sent.load() == sent + 1; }));
        ++sent;
        EXPECT_EQ(h.subprotocol, c.subprotocol);
        EXPECT_EQ(h.stream_id, c.subprotocol);
        EXPECT_EQ(h.flags & wire::FLAG_RELIABLE, 0);
        EXPECT_EQ(events, std::vector<std::string>{c.payload});
        // 68-byte header, 4-byte length prefix, payload, 16-byte tag.
        EXPECT_EQ(last_size, 88 + c.payload.size());
        EXPECT_EQ(credit(c.subprotocol), before - 88 - c.payload.size());
        if (c.subprotocol == 0x0500) {
            EXPECT_EQ(h.sequence, seq_0500++);
        }
    }
}

TEST_F(PooledReplyTest, AFailedSendGivesTheCreditAndSequenceBack) {
    rx = net::RelayTunnelReceiver{};  // the tunnel closes: every hand-over fails
    const uint32_t before = credit(0x0500);
    ASSERT_TRUE(reply_to_node(ctx, kPeer, Bytes::copy_from("lost"), 0x0500));
    ASSERT_TRUE(wait_until([&] { return stats()->failed.load() == 1 && credit(0x0500) == before; }));
    EXPECT_EQ(session->stream_state(0x0500)->tx_seq(), 0u);
}

TEST_F(PooledReplyTest, NoReplyWithoutASessionOnAPartitionedPathOrToABlockedAddress) {
    EXPECT_FALSE(reply_target(ctx, kPeer + 1));  // no session

    ctx.peers->partitioned.partition(dest);
    EXPECT_FALSE(reply_to_node(ctx, kPeer, Bytes::copy_from("p"), 0x0500));
    ctx.peers->partitioned.heal(dest);

    const SocketAddr direct = addr("127.0.0.1", 9);
    auto direct_session = net::PeerSession::create(wire::SessionKeys{}, net::PeerAddr::udp(direct), 1, false);
    ctx.peers->sessions.insert(kPeer + 2, SessionEntry{direct_session, net::PeerAddr::udp(direct), PeerPathKind::Direct});
    EXPECT_TRUE(reply_target(ctx, kPeer + 2));
    ctx.blocked->insert(direct, 1);
    EXPECT_FALSE(reply_to_node(ctx, kPeer + 2, Bytes::copy_from("b"), 0x0500));
    // Nothing was charged by the refusals.
    EXPECT_EQ(credit(0x0500), net::DEFAULT_STREAM_WINDOW_BYTES);
    EXPECT_EQ(direct_session->stream_state(0x0500)->tx_credit_remaining(), net::DEFAULT_STREAM_WINDOW_BYTES);
    EXPECT_EQ(ctx.pooled->stats(), nullptr);  // nothing ever reached the queue
}

// A slot's read lock is held while a packet is delivered: installing waits
// for the delivery, and the delivery sees one handler throughout.
TEST(HandlerSlot, InstallWaitsForTheDeliveryUnderway) {
    struct Peer final : PeerMessageHandler {
        void handle_peer_message(uint64_t, Bytes) override {}
    };
    HandlerSlot<PeerMessageHandler> slot;
    auto first = std::make_shared<Peer>();
    slot.install(first);
    std::atomic<bool> inside{false}, release{false}, replaced{false};
    std::thread delivery([&] {
        slot.with([&](PeerMessageHandler* h) {
            EXPECT_EQ(h, first.get());
            inside = true;
            while (!release) std::this_thread::yield();
            EXPECT_FALSE(replaced.load());
        });
    });
    ASSERT_TRUE(wait_until([&] { return inside.load(); }));
    std::thread installer([&] {
        slot.clear();
        replaced = true;
    });
    // Give the installer every chance to run ahead; it must not.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(replaced.load());
    release = true;
    delivery.join();
    installer.join();
    EXPECT_TRUE(replaced.load());
    EXPECT_FALSE(slot.installed());
    // The slot gave up its reference: only the test holds the handler.
    EXPECT_EQ(first.use_count(), 1);
}

}  // namespace pooled_reply_test
}  // namespace zor::mesh
