#include "net/relay.h"

#include <vector>

#include "base/hex.h"
#include "net/datagram_sender.h"
#include "net_test_util.h"

namespace zor::net {
namespace relay_test {

using namespace zor::net::testing;

std::string hex(std::span<const uint8_t> b) { return hex_encode(b); }

TEST(RelayFrame, GoldenBytes) {
  struct Case {
    uint32_t id;
    std::vector<uint8_t> payload;
    const char* frame;
  } cases[] = {
      {258, {}, "1000000102"},
      {0, {}, "1000000000"},
      {0xDEADBEEF, {0xAA, 0xBB}, "10deadbeefaabb"},
  };
  for (const auto& c : cases) {
    const RelayFrame f = encode_relay_frame(c.id, c.payload);
    EXPECT_EQ(hex(f), c.frame);
    auto back = decode_relay_frame(Bytes::copy_from(f));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->relay_id, c.id);
    EXPECT_EQ(std::vector<uint8_t>(back->payload.begin(), back->payload.end()), c.payload);
  }
  EXPECT_FALSE(decode_relay_frame(Bytes::copy_from(std::vector<uint8_t>{0x10, 0, 0, 1})));
  EXPECT_FALSE(decode_relay_frame(Bytes::copy_from(std::vector<uint8_t>{0x11, 0, 0, 1, 2})));
}

TEST(PeerAddr, DisplayAndEquality) {
  const auto relay = addr("192.0.2.1", 7000);
  EXPECT_EQ(PeerAddr::relayed(relay, 42).display(), "relay:192.0.2.1:7000#42");
  EXPECT_EQ(PeerAddr::udp(addr("::1", 5)).display(), "[::1]:5");
  EXPECT_EQ(PeerAddr::udp(relay), PeerAddr::udp(addr("192.0.2.1", 7000)));
  EXPECT_FALSE(PeerAddr::udp(relay) == PeerAddr::relayed(relay, 0));
  EXPECT_FALSE(PeerAddr::relayed(relay, 1) == PeerAddr::relayed(relay, 2));
  EXPECT_NE(PeerAddr::relayed(relay, 1).hash(), PeerAddr::relayed(relay, 2).hash());
}

class RelayTest : public NetTest {
 protected:
  std::shared_ptr<UdpTransport> transport = bind_loopback();
  std::shared_ptr<UdpTransport> relay = bind_loopback();
  std::shared_ptr<RelayTunnels> tunnels = std::make_shared<RelayTunnels>();
  DatagramSender sender{transport, tunnels};
};

TEST_F(RelayTest, RelayedSendsGoAsFramesToTheRelayAndReportThePayloadLength) {
  auto r = run(sender.send_to(PeerAddr::relayed(relay->local_addr(), 258), Bytes()));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 0u);
  EXPECT_EQ(hex(receive(relay).data.span()), "1000000102");

  const std::vector<uint8_t> payload(100, 7);
  r = run(sender.send_to(PeerAddr::relayed(relay->local_addr(), 9), Bytes::copy_from(payload)));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 100u);
  auto d = receive(relay);
  EXPECT_EQ(d.data.size(), 105u);
  EXPECT_EQ(d.from, transport->local_addr());

  // Plain destinations get the bytes unchanged, with or without a deadline.
  ASSERT_TRUE(run(sender.send_datagram(PeerAddr::udp(relay->local_addr()), Bytes::copy_from(payload))));
  EXPECT_EQ(receive(relay).data.size(), 100u);
}

TEST_F(RelayTest, ATunnelTakesTheFrameInsteadOfTheSocket) {
  EXPECT_EQ(tunnels->tunnel_count(), 0u);
  auto rx = tunnels->register_tunnel(relay->local_addr(), 4);
  EXPECT_EQ(tunnels->tunnel_count(), 1u);
  auto r = run(sender.send_to(PeerAddr::relayed(relay->local_addr(), 1), Bytes::copy_from(std::string_view("ab"))));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 2u);
  auto frame = rx.try_recv();
  ASSERT_TRUE(frame);
  EXPECT_EQ(hex(*frame), "10000000016162");
  // A tunnel to another relay does not catch this one's traffic.
  EXPECT_FALSE(tunnels->relay_tunnel_for(transport->local_addr()));
  EXPECT_TRUE(tunnels->remove_tunnel(relay->local_addr()));
  EXPECT_EQ(tunnels->tunnel_count(), 0u);
}

TEST_F(RelayTest, AClosedTunnelFailsBothSends) {
  { auto rx = tunnels->register_tunnel(relay->local_addr()); }  // consumer gone
  const auto dest = PeerAddr::relayed(relay->local_addr(), 5);
  auto r = run(sender.send_to(dest, Bytes::copy_from(std::string_view("x"))));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "relay tunnel closed");
  auto d = run(sender.send_datagram(dest, Bytes::copy_from(std::string_view("x"))));
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message, "send failed: relay tunnel closed");
  // The closed tunnel stays registered: the sender does not remove it.
  EXPECT_EQ(tunnels->tunnel_count(), 1u);
}

TEST_F(RelayTest, AFullTunnelPassesTheDeadlineWithoutQueueingTheFrame) {
  auto rx = tunnels->register_tunnel(addr("192.0.2.1", 7000), 1);
  const auto dest = PeerAddr::relayed(addr("192.0.2.1", 7000), 42);
  ASSERT_TRUE(run(sender.send_datagram(dest, Bytes::copy_from(std::string_view("first")))));
  auto r = run(sender.send_datagram(dest, Bytes::copy_from(std::string_view("second")), Duration::from_millis(20)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "send to relay:192.0.2.1:7000#42 exceeded the 20ms datagram deadline");
  EXPECT_EQ(rx.len(), 1u);
  auto f = rx.try_recv();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->size(), 5u + 5u);  // "first"
  EXPECT_TRUE(rx.try_recv().error().is_empty());
}

}  // namespace relay_test
}  // namespace zor::net
