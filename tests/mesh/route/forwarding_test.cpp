#include "mesh/route/forwarding.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "mesh/peer_table.h"
#include "net/relay.h"
#include "net/routing_table.h"
#include "net/udp_transport.h"
#include "mesh/recording_shim.h"
#include "rt/runtime.h"

namespace zor::mesh {
namespace route_forwarding_test {

class ForwardingTest : public ::testing::Test {
protected:
    std::shared_ptr<rt::Runtime> rt = rt::Runtime::create(rt::RuntimeOptions{.worker_threads = 1});
    net::DatagramSender sender{
        *net::UdpTransport::bind(rt->executor(), SocketAddr::v4({127, 0, 0, 1}, 0), 1 << 16, 1 << 16),
        std::make_shared<net::RelayTunnels>()};
    const std::vector<uint8_t> datagram = std::vector<uint8_t>(40, 0xAB);
};

TEST_F(ForwardingTest, RelayedSendsFrameTheDatagramIntoTheTunnelOrToTheRelay) {
    testing::RecordingShim relay;
    const auto dest = net::PeerAddr::relayed(relay.addr(), 0x01020304);

    // No tunnel: the frame goes to the relay's address.
    auto sent = send_to_peer_addr(sender, datagram, dest);
    ASSERT_TRUE(sent);
    EXPECT_EQ(*sent, datagram.size());  // the 5 frame bytes not counted
    auto got = relay.next();
    ASSERT_TRUE(got);
    std::vector<uint8_t> expect{0x10, 1, 2, 3, 4};
    expect.insert(expect.end(), datagram.begin(), datagram.end());
    EXPECT_EQ(*got, expect);

    // A tunnel with room for one frame: the first goes in, the second finds
    // it full (would-block); once its consumer is gone, "relay tunnel closed".
    auto rx = std::make_unique<net::RelayTunnelReceiver>(sender.tunnels->register_tunnel(relay.addr(), 1));
    ASSERT_TRUE(send_to_peer_addr(sender, datagram, dest));
    auto full = send_to_peer_addr(sender, datagram, dest);
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error().os_code, EAGAIN);
    auto frame = rx->try_recv();
    ASSERT_TRUE(frame);
    EXPECT_EQ(*frame, expect);
    rx.reset();
    auto closed = send_to_peer_addr(sender, datagram, dest);
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().display(), "relay tunnel closed");
}

TEST_F(ForwardingTest, FloodVerdictsFollowTheGraphAndTheForwardedCopyIsOneHopOn) {
    auto graph = std::make_shared<ProximityGraph>(1, ProximitySettings::for_node(), 4);
    ForwardingContext ctx{std::make_shared<PeerTable>(4), sender, std::make_shared<net::RoutingTable>(1), nullptr,
                          graph, std::make_shared<DiscoveredNodeTable>(4), nullptr,
                          std::make_shared<ForwardCounters>(), 1};
    const auto from = net::PeerAddr::udp(SocketAddr::v4({127, 0, 0, 1}, 4002));
    auto beacon = [](uint64_t origin, uint64_t seq, uint8_t ttl, uint8_t hops) {
        Beacon b;
        b.origin = origin_block_for(origin);
        b.sequence = seq;
        b.ttl = ttl;
        b.hop_count = hops;
        b.value_a = 99;
        return encode_beacon(b);
    };
    const GraphNow now{1'000'000'000, 1'700'000'000'000'000};

    auto v = handle_flood_message(ctx, beacon(9, 1, 2, 4), 2, from, now);
    EXPECT_EQ(v.verdict, IntakeVerdict::learn_and_forward);
    ASSERT_TRUE(v.forward);
    auto fwd = parse_beacon(*v.forward);
    ASSERT_TRUE(fwd);
    EXPECT_EQ(fwd->ttl, 1);
    EXPECT_EQ(fwd->hop_count, 5);
    EXPECT_EQ(fwd->value_a, 99u);  // the rest travels unchanged
    EXPECT_EQ(ctx.discovered->discovered_nodes(), 1u);

    EXPECT_EQ(handle_flood_message(ctx, beacon(9, 1, 2, 4), 2, from, now).verdict, IntakeVerdict::ignore);  // repeat
    EXPECT_EQ(handle_flood_message(ctx, beacon(9, 2, 0, 4), 2, from, now).verdict, IntakeVerdict::learn);   // no budget
    EXPECT_EQ(handle_flood_message(ctx, beacon(1, 3, 2, 0), 2, from, now).verdict, IntakeVerdict::ignore);  // about us
    // A copy past the highest hop count a receiver takes is learned, not sent.
    v = handle_flood_message(ctx, beacon(10, 1, 2, 15), 2, from, now);
    EXPECT_EQ(v.verdict, IntakeVerdict::learn);
    EXPECT_FALSE(v.forward);

    // From a source that is no peer's path: dropped before the graph.
    const uint64_t received = graph->counters().announcements_received;
    const auto raw = beacon(11, 1, 2, 0);
    forward_flood(ctx, raw, from);
    EXPECT_EQ(ctx.counters->get(ForwardDrop::NotFromPeer), 1u);
    EXPECT_EQ(graph->counters().announcements_received, received);
}

TEST(FloodRoutes, StaleRoutesToForgottenOriginsLeaveTheTable) {
    constexpr uint64_t kSec = 1'000'000'000;
    ProximityGraph graph(1, ProximitySettings::for_node(), 4);
    net::RoutingTable routes(1);
    routes.set_max_route_age_ns(90 * kSec);
    const auto via = net::PeerAddr::udp(SocketAddr::v4({127, 0, 0, 1}, 4002));
    routes.offer_route(20, via, 3, 0);  // a forgotten origin, stale
    routes.offer_route(21, via, 3, 0);  // stale, but the graph still knows it
    routes.offer_route(22, via, 3, 50 * kSec);  // forgotten, still fresh
    routes.add_route(23, via, 0);  // one hop: not a flood route
    ProximityAnnouncement known;
    known.origin = graph_id_for(21);
    known.sequence = 1;
    (void)graph.handle_announcement(known, graph_id_for(2), via, GraphNow{1, 0});

    EXPECT_EQ(retire_flood_routes(graph, routes, 100 * kSec), 1u);
    EXPECT_FALSE(routes.entry(20));
    EXPECT_TRUE(routes.entry(21));
    EXPECT_TRUE(routes.entry(22));
    EXPECT_TRUE(routes.entry(23));
}

}  // namespace route_forwarding_test
}  // namespace zor::mesh
