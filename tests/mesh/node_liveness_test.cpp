// The node's liveness and send pieces as construction wires them: the
// maintenance tick as a background row on the node's socket, the failure
// and recovery handlers on the detector, and shutdown's closing of the
// pooled sender and the sessions.
#include <gtest/gtest.h>

#include "identity/entity.h"
#include "mesh/lifecycle.h"
#include "mesh/liveness.h"
#include "mesh/liveness/beacon_burst.h"
#include "mesh/node.h"
#include "mesh/node_core.h"
#include "mesh/peer_table.h"
#include "mesh/routing.h"
#include "mesh/send/pooled_sender.h"
#include "mesh/transport.h"
#include "net/relay.h"
#include "net/router.h"
#include "node_test_util.h"
#include "session_fixture.h"

namespace zor::mesh {
namespace node_liveness_test {

class NodeLivenessTest : public testing::NodeTest {
 protected:
  std::shared_ptr<MeshNode> make(Duration heartbeat = Duration::from_secs(5)) {
    auto cfg = loopback_config();
    cfg.heartbeat_interval = heartbeat;
    auto r = run(MeshNode::create(identity::EntityKeypair::generate(), std::move(cfg)));
    EXPECT_TRUE(r) << r.error().display();
    return r ? *r : nullptr;
  }
  // A bare peer socket with a session in the node's peer table.
  std::shared_ptr<net::UdpTransport> add_peer(MeshNode& node, uint64_t node_id) {
    auto sock = *net::UdpTransport::bind(rt->executor(), testing::loopback(), 1 << 20, 1 << 20);
    auto [mine, theirs] = testing::handshake_keys();
    const net::PeerAddr at = net::PeerAddr::udp(sock->local_addr());
    node.peers()->sessions.insert(node_id, SessionEntry{net::PeerSession::create(mine, at, 1, false), at});
    node.peers()->path_index.insert(at, node_id);
    return sock;
  }
  std::vector<uint8_t> receive(const std::shared_ptr<net::UdpTransport>& sock) {
    auto r = run(rt::timeout(testing::kDeadline, sock->recv_from()));
    EXPECT_TRUE(r && *r);
    if (!r || !*r) return {};
    auto s = (**r).data.span();
    return {s.begin(), s.end()};
  }
};

TEST_F(NodeLivenessTest, TheMaintenanceTickIsABackgroundRowSendingHeartbeatsAndBeacons) {
  auto node = make(Duration::from_millis(5));
  auto peer = add_peer(*node, 2);
  ASSERT_TRUE(node->start());
  const auto rows = node->lifecycle()->task_names();
  EXPECT_NE(std::find(rows.begin(), rows.end(), "maintenance_tick"), rows.end());
  const auto heartbeat = receive(peer);
  EXPECT_EQ(net::session::sort_datagram(heartbeat).kind, net::session::DatagramKind::Heartbeat);
  auto beacon = parse_beacon(receive(peer));
  ASSERT_TRUE(beacon);
  EXPECT_EQ(beacon->origin_node_id(), node->node_id());
  run(node->shutdown());
}

TEST_F(NodeLivenessTest, ANodesBurstReachesItsPeersAndStopsWithTheNode) {
  auto node = make();
  auto peer = add_peer(*node, 2);
  const auto first = schedule_beacon_burst(*node, 1);
  ASSERT_EQ(first.decision, BeaconDebounce::Decision::now);
  auto one = parse_beacon(receive(peer)), two = parse_beacon(receive(peer));
  ASSERT_TRUE(one && two);
  EXPECT_EQ(two->sequence, one->sequence + 1);
  EXPECT_EQ(two->origin_node_id(), node->node_id());
  run(node->shutdown());
  const uint64_t built = node->liveness()->beacons->built_count();
  schedule_beacon_burst(*node, 1);  // later or now: either way nothing runs
  ASSERT_TRUE(testing::wait_until([&] {
    return node->liveness()->beacon_debounce->request(monotonic_nanos(), 0).decision !=
           BeaconDebounce::Decision::skip;
  }));
  EXPECT_EQ(node->liveness()->beacons->built_count(), built);
}

TEST_F(NodeLivenessTest, TheDetectorsHandlersRepairAndReinstallRoutes) {
  auto node = make();
  add_peer(*node, 2);
  const net::PeerAddr at = node->peers()->entry(2)->addr;
  auto routes = node->transport()->router->routes();
  auto detector = node->liveness()->detector;
  const uint64_t t0 = monotonic_nanos();
  detector->refresh(2, at, node->peers()->session_of(2)->session_id(), t0);
  routes->add_route(2, at, t0);

  auto failures = detector->evaluate(t0 + Duration::from_secs(15).as_nanos_saturating());
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].failure_seq, 1u);
  EXPECT_FALSE(routes->entry(2).has_value());
  EXPECT_EQ(node->liveness()->departed->departure_of(2), 1u);

  ASSERT_TRUE(detector->refresh(2, at, std::nullopt, t0 + Duration::from_secs(16).as_nanos_saturating()));
  ASSERT_TRUE(routes->entry(2).has_value());
  EXPECT_EQ(node->routing()->failover->recovery_installs(), 1u);
}

TEST_F(NodeLivenessTest, ShutdownDropsQueuedPooledDatagramsAndClosesEverySession) {
  auto node = make();
  add_peer(*node, 2);
  ASSERT_TRUE(node->start());
  // A relay tunnel nobody drains: the first datagram fills it, the rest wait.
  const SocketAddr relay = SocketAddr::parse("192.0.2.1:7000").value();
  auto rx = node->transport()->tunnels->register_tunnel(relay, 1);
  auto session = node->peers()->session_of(2);
  auto pooled = node->transport()->pooled;
  auto offer = [&] {
    pooled->enqueue_datagram(Bytes::copy_from("d"), net::PeerAddr::relayed(relay, 1), session->record_stream_send(9, 1));
  };
  offer();
  ASSERT_TRUE(testing::wait_until([&] { return pooled->stats()->sent.load() == 1; }));
  for (int i = 0; i < 4; ++i) offer();

  run(node->shutdown());
  EXPECT_TRUE(pooled->closed());
  EXPECT_GE(pooled->dropped(), 3u);  // the blocked one is counted unless its send had unwound
  EXPECT_LE(pooled->dropped(), 4u);
  EXPECT_EQ(pooled->stats()->sent.load(), 1u);
  EXPECT_FALSE(session->active.load());
  offer();
  EXPECT_EQ(pooled->refused_after_close(), 1u);
}

}  // namespace node_liveness_test
}  // namespace zor::mesh
