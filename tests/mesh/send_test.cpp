// The direct send paths (subprotocol messages, push_to), the routed send
// and the pooled sender, over real UDP on 127.0.0.1. What a peer receives
// is opened with its own half of the session.
#include <gtest/gtest.h>

#include <algorithm>

#include "mesh/org/scoped_arm.h"
#include "mesh/send/direct_send.h"
#include "mesh/streams/route_plan.h"
#include "mesh/send/pooled_sender.h"
#include "mesh/send/routed_send.h"
#include "net/routing_table.h"
#include "session_fixture.h"
#include "wire/header.h"
#include "wire/pool.h"

namespace zor::mesh {
namespace send_test {

using namespace zor::mesh::testing;

class SendTest : public SessionFixture {};

TEST(SubprotocolCredit, ChargedIdsPayForPayloadAndOverheadOthersNothing) {
  struct Case {
    uint16_t id;
    size_t len;
    uint32_t credit;
  } cases[] = {
      {0x1000, 0, 88},           {0x0A00, 100, 188},        {0x0C04, 100, 188},
      {0x0500, 1, 89},           {0x1100, 7, 95},           {0x0A01, 100, 0},
      {0x0B00, 100, 0},          {0x0B03, 100, 0},          {0x0C02, 100, 0},
      {0x0400, 4294967207, 4294967295}, {0x0400, 4294967208, 4294967295},
      {0x0400, SIZE_MAX, 4294967295},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(subprotocol_credit(c.id, c.len), c.credit) << std::hex << c.id << " " << std::dec << c.len;
  }
}

TEST(RoutingHeader, IsRtHopLimitEightThenSourceAndDestinationLittleEndian) {
  const auto h = streams::encode_routing_header(streams::originated_routing_header(0xA1B2C3D4, 0x0102030405060708ULL));
  const std::array<uint8_t, 18> want = {0x52, 0x54, 8,    0,    0,    0,    0xD4, 0xC3, 0xB2,
                                        0xA1, 0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01};
  EXPECT_EQ(h, want);
}

// Destination texts as they appear in send errors, and the builders of one
// session's pool.
TEST(PeerAddrText, DirectAndRelayForms) {
  struct Case {
    net::PeerAddr addr;
    const char* text;
  } cases[] = {
      {net::PeerAddr::udp(SocketAddr::v4({10, 0, 0, 1}, 7000)), "10.0.0.1:7000"},
      {net::PeerAddr::relayed(SocketAddr::v4({10, 0, 0, 1}, 7000), 42), "relay:10.0.0.1:7000#42"},
      {net::PeerAddr::udp(SocketAddr::parse("[2001:db8::7%3]:1").value()), "[2001:db8::7%3]:1"},
      {net::PeerAddr::udp(SocketAddr::parse("[::1]:53").value()), "[::1]:53"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.addr.display(), c.text);
  // Equal socket addresses, one relayed: different destinations.
  EXPECT_NE(net::PeerAddr::udp(SocketAddr::v4({10, 0, 0, 1}, 7000)),
            net::PeerAddr::relayed(SocketAddr::v4({10, 0, 0, 1}, 7000), 0));
}

TEST(SessionPool, NoncePrefixFoldsTheSessionIdAndBuildersShareOneCounter) {
  EXPECT_EQ(wire::nonce_prefix_for(4294967298ULL), 3u);
  crypto::Key32 key{};
  auto pool = wire::PacketPool::create(key, 4294967298ULL, 4);
  auto first = pool->acquire();
  auto second = pool->acquire();
  const Bytes events[1] = {Bytes::copy_from("e")};
  auto header_of = [](const Bytes& p) {
    return wire::ZorHeader::decode(std::span<const uint8_t, wire::HEADER_LEN>(p.data(), wire::HEADER_LEN));
  };
  const auto a1 = header_of(*first->build(1, 0, events, 0));
  const auto b1 = header_of(*second->build(1, 1, events, 0));
  const auto a2 = header_of(*first->build(1, 2, events, 0));
  EXPECT_EQ(a1.nonce_prefix, 3u);
  EXPECT_EQ(b1.nonce_counter, a1.nonce_counter + 1);
  EXPECT_EQ(a2.nonce_counter, b1.nonce_counter + 1);
}

TEST_F(SendTest, ASubprotocolMessageIsOnePacketOnItsStreamChargedAndOpenedByThePeer) {
  Peer b = add_peer(2);
  // A window of 50 bytes: the 188-byte charge overdraws it by 138.
  b.at_a->ensure_stream(0x0A00, net::StreamSettings{.window_bytes = 50});
  auto r = run(send_subprotocol(context(), b.socket->local_addr(), 0x0A00, Bytes::copy_from(std::string(100, 'x'))));
  ASSERT_TRUE(r) << r.error().display();
  const auto& got = receive_and_open(b);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].header.stream_id, 0x0A00u);
  EXPECT_EQ(got[0].header.subprotocol, 0x0A00u);
  EXPECT_EQ(got[0].header.sequence, 0u);
  ASSERT_EQ(got[0].events.size(), 1u);
  EXPECT_EQ(got[0].events[0], std::string(100, 'x'));
  auto stream = b.at_a->find_stream(0x0A00);
  EXPECT_EQ(stream->tx_credit_remaining(), 0u);
  EXPECT_EQ(stream->tx_credit_deficit(), 138u);
  EXPECT_EQ(stream->tx_seq(), 1u);

  // An uncharged id still numbers its stream; the window does not move.
  ASSERT_TRUE(run(send_subprotocol_to_session(context(), 2, 0x0A01, Bytes::copy_from("p"))));
  EXPECT_EQ(receive_and_open(b).back().header.stream_id, 0x0A01u);
  auto proofs = b.at_a->find_stream(0x0A01);
  EXPECT_EQ(proofs->tx_seq(), 1u);
  EXPECT_EQ(proofs->tx_credit_remaining(), net::DEFAULT_STREAM_WINDOW_BYTES);
}

// A scoped record relayed on: every other session gets it on stream
// 0x0C04, charged its length plus 88; the sender and a blocked address get
// nothing.
TEST_F(SendTest, AScopedRecordIsForwardedToEveryOtherSessionAndChargedOnItsStream) {
  Peer from = add_peer(2), other = add_peer(3), blocked_peer = add_peer(4);
  auto blocked = std::make_shared<ShardedMap<SocketAddr, uint8_t, SocketAddrHash>>(4);
  blocked->insert(*blocked_peer.addr.udp_addr(), 1);
  const std::string event(500, 'r');
  run(forward_org_scoped_announcement(context(), blocked, Bytes::copy_from(event), from.node_id));

  const auto& got = receive_and_open(other);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].header.subprotocol, 0x0C04u);
  EXPECT_EQ(got[0].header.stream_id, 0x0C04u);
  EXPECT_EQ(got[0].events, std::vector<std::string>{event});
  auto stream = other.at_a->find_stream(0x0C04);
  ASSERT_TRUE(stream);
  EXPECT_EQ(net::DEFAULT_STREAM_WINDOW_BYTES - stream->tx_credit_remaining(), 500u + 88u);
  EXPECT_EQ(stream->tx_seq(), 1u);
  for (Peer* p : {&from, &blocked_peer}) {
    EXPECT_EQ(p->at_a->stream_count(), 0u) << p->node_id;
    send_marker(*p);
    EXPECT_TRUE(next_is_marker(*p)) << p->node_id;
  }
}

TEST_F(SendTest, UnknownPeersFailAndChargeNothing) {
  Peer b = add_peer(2);
  auto by_addr = run(send_subprotocol(context(), loopback(9), 0x1000, Bytes::copy_from("x")));
  ASSERT_FALSE(by_addr);
  EXPECT_EQ(by_addr.error().display(), "connection error: unknown peer");
  auto by_node = run(send_subprotocol_to_session(context(), 77, 0x1000, Bytes::copy_from("x")));
  ASSERT_FALSE(by_node);
  EXPECT_EQ(by_node.error().display(), "connection error: unknown peer");
  auto pushed = run(push_to(context(), loopback(9), EventBatch{{Bytes::copy_from("x")}, 0}));
  ASSERT_FALSE(pushed);
  EXPECT_EQ(pushed.error().display(), "connection error: unknown peer");
  EXPECT_EQ(b.at_a->stream_count(), 0u);
}

TEST_F(SendTest, APartitionedPeerIsSuccessWithNothingSentOrCharged) {
  Peer b = add_peer(2);
  peers->partitioned.partition(b.addr);
  ASSERT_TRUE(run(send_subprotocol_to_session(context(), 2, 0x1000, Bytes::copy_from("x"))));
  ASSERT_TRUE(run(push_to(context(), b.socket->local_addr(), EventBatch{{Bytes::copy_from("x")}, 0})));
  EXPECT_EQ(b.at_a->stream_count(), 0u);
  send_marker(b);
  EXPECT_TRUE(next_is_marker(b));
}

TEST_F(SendTest, AFailedSendGivesChargeAndSequenceBack) {
  wire::SessionKeys keys;
  keys.session_id = 5;
  // An IPv6 destination for an IPv4 socket: the socket refuses the send.
  const net::PeerAddr v6 = net::PeerAddr::udp(SocketAddr::parse("[::1]:9").value());
  auto session = net::PeerSession::create(keys, v6, 1, false);
  peers->sessions.insert(9, SessionEntry{session, v6, PeerPathKind::Direct});
  session->ensure_stream(0x1000, net::StreamSettings{.window_bytes = 50});
  auto r = run(send_subprotocol_to_session(context(), 9, 0x1000, Bytes::copy_from(std::string(100, 'x'))));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, bus::AdapterError::Kind::Connection);
  auto stream = session->find_stream(0x1000);
  EXPECT_EQ(stream->tx_credit_remaining(), 50u);
  EXPECT_EQ(stream->tx_credit_deficit(), 0u);
  EXPECT_EQ(stream->tx_seq(), 0u);
}

TEST_F(SendTest, AnOversizedSubprotocolMessageIsRefusedBeforeAnythingIsSent) {
  Peer b = add_peer(2);
  auto r = run(send_subprotocol_to_session(context(), 2, 0x1000, Bytes::copy_from(std::string(8105, 'x'))));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, bus::AdapterError::Kind::Serialization);
  auto stream = b.at_a->find_stream(0x1000);
  ASSERT_TRUE(stream);
  EXPECT_EQ(stream->tx_seq(), 0u);
  EXPECT_EQ(stream->tx_credit_remaining(), net::DEFAULT_STREAM_WINDOW_BYTES);
  send_marker(b);
  EXPECT_TRUE(next_is_marker(b));
}

TEST_F(SendTest, ARoutedSessionsDatagramCarriesTheRoutingHeader) {
  Peer b = add_peer(0xB0B0B0B0B0B0ULL, PeerPathKind::Routed);
  ASSERT_TRUE(run(send_subprotocol_to_session(context(), b.node_id, 0x1000, Bytes::copy_from("fold"))));
  auto d = receive(b);
  ASSERT_GT(d.size(), streams::ROUTING_HEADER_LEN);
  const auto header = streams::parse_routing_header(d);
  ASSERT_TRUE(header.has_value());
  EXPECT_EQ(header->ttl, 8);
  EXPECT_EQ(header->hop_count, 0);
  EXPECT_EQ(header->routing_word, static_cast<uint32_t>(kLocalNode));
  EXPECT_EQ(header->destination, b.node_id);
  EXPECT_EQ(d.size(), streams::ROUTING_HEADER_LEN + wire::HEADER_LEN + 4 + 4 + wire::TAG_LEN);
  // What follows the header is the sealed packet the peer opens.
  BytesMut m(d.size() - streams::ROUTING_HEADER_LEN);
  m.append(std::span<const uint8_t>(d).subspan(streams::ROUTING_HEADER_LEN));
  b.receiver->handle(std::move(m), a->local_addr(), 0);
  ASSERT_EQ(b.opened->packets.size(), 1u);
  EXPECT_EQ(b.opened->packets[0].events, std::vector<std::string>{"fold"});
}

TEST_F(SendTest, PushToDeliversABatchInOrderOnTheShardsStream) {
  Peer b = add_peer(2);
  EventBatch batch{{Bytes::copy_from("0:0"), Bytes::copy_from("0:1"), Bytes::copy_from("0:2")}, 0};
  ASSERT_TRUE(run(push_to(context(), b.socket->local_addr(), std::move(batch))));
  const auto& got = receive_and_open(b);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].header.stream_id, 0u);
  EXPECT_EQ(got[0].events, (std::vector<std::string>{"0:0", "0:1", "0:2"}));
}

TEST_F(SendTest, PushToPacksGreedilyToTheByteBudget) {
  Peer b = add_peer(2);
  auto packets_for = [&](std::vector<size_t> sizes) {
    EventBatch batch{{}, 3};
    for (size_t s : sizes) batch.events.push_back(Bytes::copy_from(std::string(s, 'e')));
    const uint64_t before = b.at_a->stream_state(3)->tx_seq();
    auto r = run(push_to(context(), b.socket->local_addr(), std::move(batch)));
    EXPECT_TRUE(r) << r.error().display();
    return b.at_a->stream_state(3)->tx_seq() - before;
  };
  EXPECT_EQ(packets_for({4050, 4050}), 1u);  // 2 x 4,054 = 8,108
  EXPECT_EQ(packets_for({4051, 4051}), 2u);
  EXPECT_EQ(packets_for(std::vector<size_t>(2027, 0)), 1u);
  EXPECT_EQ(packets_for(std::vector<size_t>(2028, 0)), 2u);
  EXPECT_EQ(packets_for({8104, 1}), 2u);
  EXPECT_EQ(packets_for({}), 0u);
}

TEST_F(SendTest, PushToRefusesAnEventOverTheLimitBeforeSendingAnything) {
  Peer b = add_peer(2);
  EventBatch batch{{Bytes::copy_from("first"), Bytes::copy_from(std::string(8105, 'e'))}, 0};
  auto r = run(push_to(context(), b.socket->local_addr(), std::move(batch)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, bus::AdapterError::Kind::Serialization);
  EXPECT_EQ(b.at_a->stream_count(), 0u);
  send_marker(b);
  EXPECT_TRUE(next_is_marker(b));
  // 8,104 bytes is one event.
  ASSERT_TRUE(run(push_to(context(), b.socket->local_addr(), EventBatch{{Bytes::copy_from(std::string(8104, 'e'))}, 0})));
  ASSERT_EQ(receive_and_open(b).size(), 1u);
  EXPECT_EQ(b.opened->packets[0].events[0].size(), 8104u);
}

TEST_F(SendTest, RoutedSendGoesToTheDestinationOrItsNextHopAndRefusesTheRest) {
  Peer b = add_peer(2);
  net::RoutingTable routes(kLocalNode);
  // Destination 50 is reached through B; 60 through this node; 70 nowhere.
  routes.add_route(50, b.addr);
  routes.add_route(60, net::PeerAddr::udp(loopback(1)));
  peers->path_index.insert(net::PeerAddr::udp(loopback(1)), kLocalNode);

  ASSERT_TRUE(spawn_routed_send(context(), routes, rt->executor(), 2, 0x0C02, 0x0C02, Bytes::copy_from("direct")));
  ASSERT_TRUE(spawn_routed_send(context(), routes, rt->executor(), 50, 0x0C03, 0x0C03, Bytes::copy_from("via")));
  EXPECT_FALSE(spawn_routed_send(context(), routes, rt->executor(), 60, 1, 1, Bytes::copy_from("self")));
  EXPECT_FALSE(spawn_routed_send(context(), routes, rt->executor(), 70, 1, 1, Bytes::copy_from("none")));
  receive_and_open(b);
  const auto& got = receive_and_open(b);
  ASSERT_EQ(got.size(), 2u);
  std::vector<std::string> events = {got[0].events[0], got[1].events[0]};
  std::sort(events.begin(), events.end());
  EXPECT_EQ(events, (std::vector<std::string>{"direct", "via"}));
  // Zero credit: the windows are whole, the sequence numbers used.
  EXPECT_EQ(b.at_a->find_stream(0x0C03)->tx_credit_remaining(), net::DEFAULT_STREAM_WINDOW_BYTES);
  ASSERT_TRUE(wait_until([&] { return b.at_a->find_stream(0x0C03)->tx_seq() == 1; }));
}

// The pooled sender against a relay tunnel that nobody drains: its worker
// blocks, so what is queued stays queued until the close.
TEST_F(SendTest, ClosingThePooledSenderDropsAndCountsWhatIsQueued) {
  const SocketAddr relay = SocketAddr::parse("192.0.2.1:7000").value();
  auto rx = tunnels->register_tunnel(relay, 1);
  PooledSender pooled(net::DatagramSender{a, tunnels}, rt->executor(), Duration::from_secs(30));
  wire::SessionKeys keys;
  keys.session_id = 3;
  auto session = net::PeerSession::create(keys, net::PeerAddr::udp(loopback(9)), 1, false);
  const net::PeerAddr dest = net::PeerAddr::relayed(relay, 42);
  auto offer = [&](const char* p) { pooled.enqueue_datagram(Bytes::copy_from(p), dest, session->record_stream_send(0, 10)); };

  offer("fills the tunnel");
  ASSERT_TRUE(wait_until([&] { return pooled.stats()->sent.load() == 1; }));
  offer("blocks the worker");  // in flight or still queued: never sent
  for (const char* p : {"q1", "q2", "q3"}) offer(p);

  // The three queued and the blocked one are dropped (the blocked one is
  // counted unless its send had already unwound), none sent.
  const uint64_t dropped = pooled.close_and_drop();
  EXPECT_GE(dropped, 3u);
  EXPECT_LE(dropped, 4u);
  EXPECT_EQ(pooled.dropped(), dropped);
  EXPECT_EQ(pooled.close_and_drop(), 0u);
  offer("after the close");
  EXPECT_EQ(pooled.refused_after_close(), 1u);
  EXPECT_EQ(pooled.stats()->sent.load(), 1u);
  // Every credit but the sent datagram's came back.
  ASSERT_TRUE(wait_until([&] {
    return net::DEFAULT_STREAM_WINDOW_BYTES - session->stream_state(0)->tx_credit_remaining() == 10;
  }));
}

}  // namespace send_test
}  // namespace zor::mesh
