// The simulated network under the transport: NAT mappings and filters,
// blocks, loss and taps, and a UdpTransport that runs over one of its ports
// exactly as over a socket.
#include "support/simnet.h"

#include <string>
#include <vector>

#include "net/udp_transport.h"
#include "net_test_util.h"

namespace zor::net {
namespace simnet_test {

using namespace zor::net::testing;
using ::zor::testing::Ipv4;
using ::zor::testing::NatKind;
using ::zor::testing::SimNet;

constexpr Ipv4 kInsideA{10, 0, 1, 2};
constexpr Ipv4 kNatA{198, 51, 100, 1};
constexpr Ipv4 kPublicC{203, 0, 113, 10};
constexpr Ipv4 kPublicD{203, 0, 113, 11};

struct Received {
  std::string text;
  SocketAddr from;
};

// Sends `s` from `p` to `to` at once (the simulated network never refuses).
void put(DatagramPort& p, const std::string& s, const SocketAddr& to) {
  auto r = p.try_send({reinterpret_cast<const uint8_t*>(s.data()), s.size()}, to);
  ASSERT_TRUE(r && *r);
}

std::optional<Received> take(DatagramPort& p) {
  uint8_t buf[64];
  auto r = p.try_recv(buf);
  if (!r) return std::nullopt;
  EXPECT_TRUE(*r);
  return Received{std::string(reinterpret_cast<char*>(buf), (*r)->len), (*r)->from};
}

std::shared_ptr<DatagramPort> bind_at(SimNet& net, Ipv4 ip, uint16_t port) {
  auto p = net.bind(SocketAddr::v4(ip, port));
  EXPECT_TRUE(p);
  return p ? *p : nullptr;
}

// Behind each kind of box, host A (inside port 5000) sends to public C:
// what C sees as the source, whether C's answer and a stranger D's
// unsolicited datagram get in, and whether A keeps its mapping towards D.
TEST(SimNet, NatKindsMapAndFilterAsTheirRulesSay) {
  struct Case {
    NatKind kind;
    bool keeps_inside_port;
    bool stranger_gets_in;
    bool same_mapping_to_other_remote;
  } cases[] = {
      {NatKind::FullCone, true, true, true},
      {NatKind::PortRestricted, true, false, true},
      {NatKind::Symmetric, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.kind));
    SimNet net(7);
    const auto nat = net.add_nat(c.kind, kNatA);
    net.place_behind(kInsideA, nat);
    auto a = bind_at(net, kInsideA, 5000);
    auto cport = bind_at(net, kPublicC, 7000);
    auto dport = bind_at(net, kPublicD, 7000);

    put(*a, "hi", cport->local_addr());
    auto at_c = take(*cport);
    ASSERT_TRUE(at_c);
    EXPECT_EQ(at_c->text, "hi");
    EXPECT_EQ(Ipv4({at_c->from.ip[0], at_c->from.ip[1], at_c->from.ip[2], at_c->from.ip[3]}), kNatA);
    EXPECT_EQ(at_c->from.port == 5000, c.keeps_inside_port);
    EXPECT_EQ(net.mapping(nat, a->local_addr(), cport->local_addr()), at_c->from);

    // C answers the mapping: always let in, with C as the source.
    put(*cport, "back", at_c->from);
    auto at_a = take(*a);
    ASSERT_TRUE(at_a);
    EXPECT_EQ(at_a->from, cport->local_addr());

    // D sends to the same external address unasked.
    put(*dport, "knock", at_c->from);
    EXPECT_EQ(take(*a).has_value(), c.stranger_gets_in);
    EXPECT_EQ(net.stats().unsolicited, c.stranger_gets_in ? 0u : 1u);

    // A towards D: the same external address, or a fresh one.
    put(*a, "to d", dport->local_addr());
    auto at_d = take(*dport);
    ASSERT_TRUE(at_d);
    EXPECT_EQ(at_d->from == at_c->from, c.same_mapping_to_other_remote);
  }
}

TEST(SimNet, PortRestrictedFilterWantsTheExactRemotePortAndMakesNoStateWhenDropping) {
  SimNet net;
  const auto nat = net.add_nat(NatKind::PortRestricted, kNatA);
  net.place_behind(kInsideA, nat);
  auto a = bind_at(net, kInsideA, 5000);
  auto c1 = bind_at(net, kPublicC, 7000);
  auto c2 = bind_at(net, kPublicC, 7001);
  put(*a, "x", c1->local_addr());
  const SocketAddr ext = take(*c1)->from;
  // The same host from another port is a stranger, and stays one after
  // knocking twice.
  put(*c2, "knock", ext);
  put(*c2, "knock", ext);
  EXPECT_FALSE(take(*a));
  EXPECT_EQ(net.stats().unsolicited, 2u);
  // Once A has sent to it, it gets in.
  put(*a, "x", c2->local_addr());
  put(*c2, "now", ext);
  EXPECT_EQ(take(*a)->text, "now");
}

TEST(SimNet, InsideAddressesAreUnreachableFromOutsideButReachableWithinTheBox) {
  SimNet net;
  const auto nat = net.add_nat(NatKind::FullCone, kNatA);
  net.place_behind(kInsideA, nat);
  net.place_behind({10, 0, 1, 3}, nat);
  auto a = bind_at(net, kInsideA, 5000);
  auto neighbour = bind_at(net, {10, 0, 1, 3}, 5000);
  auto c = bind_at(net, kPublicC, 7000);
  put(*c, "in?", a->local_addr());
  EXPECT_FALSE(take(*a));
  EXPECT_EQ(net.stats().unreachable, 1u);
  put(*neighbour, "lan", a->local_addr());
  auto got = take(*a);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->from, neighbour->local_addr());  // no translation inside the box
}

TEST(SimNet, BlocksAreOneWayTapsSeeWhatWasSentAndLossReplaysWithTheSeed) {
  SimNet net;
  auto c = bind_at(net, kPublicC, 7000);
  auto d = bind_at(net, kPublicD, 7000);
  std::vector<std::string> tapped;
  net.tap(kPublicC, kPublicD, [&](const SocketAddr&, const SocketAddr&, std::span<const uint8_t> b) {
    tapped.emplace_back(b.begin(), b.end());
  });
  net.block(kPublicC, kPublicD);
  put(*c, "blocked", d->local_addr());
  put(*d, "open", c->local_addr());
  EXPECT_FALSE(take(*d));
  EXPECT_EQ(take(*c)->text, "open");
  EXPECT_EQ(tapped, std::vector<std::string>{"blocked"});
  EXPECT_EQ(net.stats().blocked, 1u);
  // A refusing block fails the send itself.
  net.block(kPublicC, kPublicD, SimNet::Block::Refuse);
  const std::string refused = "refused";
  auto r = c->try_send({reinterpret_cast<const uint8_t*>(refused.data()), refused.size()}, d->local_addr());
  ASSERT_TRUE(r && !*r);
  EXPECT_EQ(r->error().os_code, EHOSTUNREACH);
  net.unblock(kPublicC, kPublicD);

  // 30 % loss: the same seed loses the same datagrams; another seed others.
  auto pattern = [](uint64_t seed) {
    SimNet n(seed);
    n.set_loss(300);
    auto x = *n.bind(SocketAddr::v4(kPublicC, 1));
    auto y = *n.bind(SocketAddr::v4(kPublicD, 1));
    std::string got;
    for (int i = 0; i < 200; ++i) {
      put(*x, "p", y->local_addr());
      got += take(*y) ? '1' : '0';
    }
    return got;
  };
  const std::string p1 = pattern(1);
  EXPECT_EQ(p1, pattern(1));
  EXPECT_NE(p1, pattern(2));
  const auto kept = std::count(p1.begin(), p1.end(), '1');
  EXPECT_GT(kept, 100);  // about 140 of 200
  EXPECT_LT(kept, 180);
}

// With a lifetime, a mapping lives while traffic uses it (either way) and
// is gone once it sat unused for the lifetime: the remote's answer is then
// unsolicited, and the next datagram out makes a new mapping (a symmetric
// box on a new port).
TEST(SimNet, MappingsExpireOnTheNetworksClockUnlessUsed) {
  for (const NatKind kind : {NatKind::PortRestricted, NatKind::Symmetric}) {
    SCOPED_TRACE(static_cast<int>(kind));
    SimNet net(11);
    const auto nat = net.add_nat(kind, kNatA);
    net.place_behind(kInsideA, nat);
    net.set_mapping_lifetime(30'000);
    auto a = bind_at(net, kInsideA, 5000);
    auto cport = bind_at(net, kPublicC, 7000);

    put(*a, "out", cport->local_addr());
    const auto first = take(*cport);
    ASSERT_TRUE(first);
    // Inbound use keeps it: 20 + 20 units apart, each under the lifetime.
    net.advance(20'000);
    put(*cport, "back", first->from);
    ASSERT_TRUE(take(*a));
    net.advance(20'000);
    put(*cport, "again", first->from);
    ASSERT_TRUE(take(*a));
    EXPECT_EQ(net.mapping(nat, a->local_addr(), cport->local_addr()), first->from);

    net.advance(30'000);  // unused for exactly the lifetime: gone
    EXPECT_FALSE(net.mapping(nat, a->local_addr(), cport->local_addr()));
    const uint64_t unsolicited = net.stats().unsolicited;
    put(*cport, "late", first->from);
    EXPECT_FALSE(take(*a));
    EXPECT_EQ(net.stats().unsolicited, unsolicited + 1);
    EXPECT_EQ(net.stats().expired, 1u);

    put(*a, "anew", cport->local_addr());
    const auto second = take(*cport);
    ASSERT_TRUE(second);
    if (kind == NatKind::PortRestricted) {
      EXPECT_EQ(second->from, first->from);  // the inside port was free again
    }
    put(*cport, "ok", second->from);
    ASSERT_TRUE(take(*a));
  }
}

TEST(SimNet, PortsAreExclusiveUntilDroppedAndPortZeroPicksAFreeOne) {
  SimNet net;
  auto p = bind_at(net, kPublicC, 7000);
  auto again = net.bind(SocketAddr::v4(kPublicC, 7000));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().os_code, EADDRINUSE);
  auto any = bind_at(net, kPublicC, 0);
  EXPECT_NE(any->local_addr().port, 0);
  p.reset();
  EXPECT_TRUE(net.bind(SocketAddr::v4(kPublicC, 7000)));
}

TEST_F(NetTest, TransportOverASimulatedPortWaitsForDatagramsAndDiscardsOversizedOnes) {
  SimNet net;
  auto a = net.transport(SocketAddr::v4(kPublicC, 1));
  auto b = net.transport(SocketAddr::v4(kPublicD, 1));
  EXPECT_EQ(b->local_addr(), SocketAddr::v4(kPublicD, 1));
  EXPECT_EQ(b->native_handle(), -1);
  // The receive waits in the port until the datagram is queued.
  auto h = rt->handle().spawn(b->recv_from());
  const std::vector<uint8_t> big(RECV_BUFFER_CAPACITY + 1, 0x41);
  ASSERT_TRUE(run(a->send_raw(Bytes::copy_from(std::span<const uint8_t>(big)), b->local_addr())));
  ASSERT_TRUE(run(a->send_raw(Bytes::copy_from(std::string_view("small")), b->local_addr())));
  auto d = run(h.join());
  ASSERT_TRUE(d && *d);
  EXPECT_EQ((*d)->data.view(), "small");
  EXPECT_EQ((*d)->from, a->local_addr());
  EXPECT_EQ(b->oversized_discarded(), 1u);
}

}  // namespace simnet_test
}  // namespace zor::net
