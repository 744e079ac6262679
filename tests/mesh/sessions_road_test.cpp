// Two started nodes over real UDP on 127.0.0.1, end to end: connect and
// accept, events pushed each way and polled, a peer dropped and detected as
// failed, the same peer rebuilt on its port and keys and recovered, and
// shutdown leaving nothing running. Timings are shrunk; every step waits on
// its condition with a deadline.
//
// Pieces covered closer to their components are not repeated here: the
// replay window and the flipped tag (node_receive_test), the cycle's four
// datagrams with a partitioned peer and the beacon sequence
// (liveness_test), eviction keeping a replaced session (liveness_test) and
// shutdown counting queued pooled packets as dropped (node_liveness_test).
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "identity/entity.h"
#include "mesh/lifecycle.h"
#include "mesh/liveness.h"
#include "mesh/node.h"
#include "mesh/node_core.h"
#include "mesh/peer_table.h"
#include "mesh/transport.h"
#include "net/session/session_socket.h"
#include "net/router.h"
#include "net/routing_table.h"
#include "node_test_util.h"
#include "support/wait.h"

namespace zor::mesh {
namespace sessions_road_test {

using zor::testing::wait_until;

// Heartbeats (and the detector's base interval) every 50 ms: a silent peer
// fails after three missed intervals, within a fraction of a second.
constexpr Duration kHeartbeat = Duration::from_millis(50);

class SessionsRoadTest : public testing::NodeTest {
 protected:
  struct Keys {
    std::array<uint8_t, 32> seed;
    crypto::Key32 static_secret;
  };
  // Fresh keys per run, kept so that a node can be rebuilt with them (runs
  // in parallel processes must not share keys: a port one frees may be
  // taken by another's node).
  static Keys keys() {
    std::random_device rd;
    Keys k;
    std::array<uint8_t, 32> secret;
    for (auto& x : k.seed) x = static_cast<uint8_t>(rd());
    for (auto& x : secret) x = static_cast<uint8_t>(rd());
    k.static_secret = crypto::Key32::from(secret);
    return k;
  }

  static MeshNodeConfig config(const Keys& k, SocketAddr at) {
    auto cfg = loopback_config();
    cfg.bind_addr = at;
    cfg.static_secret_key = k.static_secret;
    cfg.heartbeat_interval = kHeartbeat;
    cfg.beacon_burst_interval = Duration::from_millis(1);
    return cfg;
  }
  Result<std::shared_ptr<MeshNode>, bus::AdapterError> create(const Keys& k, SocketAddr at) {
    return run(MeshNode::create(identity::EntityKeypair::from_seed(k.seed), config(k, at)));
  }
  std::shared_ptr<MeshNode> make(const Keys& k) {
    auto r = create(k, SocketAddr::v4({127, 0, 0, 1}, 0));
    if (!r) ADD_FAILURE() << r.error().display();
    return r ? *r : nullptr;
  }

  // B accepts A before its start, A connects, both start.
  void join(const std::shared_ptr<MeshNode>& a, const std::shared_ptr<MeshNode>& b) {
    auto accepted = rt->spawn(b->accept(a->node_id()));
    auto connected = run(a->connect(b->local_addr(), b->core()->static_keys.public_key, b->node_id()));
    auto drops = [](const MeshNode& n) {
      const auto d = n.transport()->socket->drops();
      return "unclaimed " + std::to_string(d.unclaimed) + ", unread " + std::to_string(d.unread) + ", paced " +
             std::to_string(d.paced) + ", unknown session " + std::to_string(d.unknown_session);
    };
    ASSERT_TRUE(connected) << connected.error().display() << "; A drops: " << drops(*a) << "; B drops: " << drops(*b);
    auto joined = run(accepted.join());
    ASSERT_TRUE(joined);
    ASSERT_TRUE(*joined) << joined->error().display();
    EXPECT_EQ(**joined, a->local_addr());
    ASSERT_TRUE(a->start());
    ASSERT_TRUE(b->start());
  }

  void push(const MeshNode& from, const MeshNode& to, std::vector<std::string> events) {
    std::vector<Bytes> batch;
    for (auto& e : events) batch.push_back(Bytes::copy_from(e));
    auto r = run(from.push_to(to.local_addr(), std::move(batch)));
    ASSERT_TRUE(r) << r.error().display();
  }

  // Shard 0's events, "id=payload", once it holds `n` of them.
  static std::vector<std::string> poll(const MeshNode& node, size_t n) {
    std::vector<std::string> got;
    wait_until([&] {
      auto page = node.poll_shard(0, 100);
      if (!page) return true;
      for (auto& e : page->events) got.push_back(e.id + "=" + std::string(e.raw.view()));
      return got.size() >= n;
    });
    return got;
  }

  static std::optional<net::RouteEntry> route(const MeshNode& node, uint64_t to) {
    return node.transport()->router->routes()->entry(to);
  }
};

TEST_F(SessionsRoadTest, ConnectPushFailRebuildRecoverAndStop) {
  const Keys ka = keys(), kb = keys();
  auto a = make(ka);
  auto b = make(kb);
  ASSERT_TRUE(a && b);
  const uint64_t b_id = b->node_id();
  const SocketAddr b_addr = b->local_addr();
  {
    SCOPED_TRACE("first join");
    join(a, b);
  }
  if (HasFatalFailure()) return;

  // Each pushes three events to the other.
  push(*a, *b, {"a1", "a2", "a3"});
  push(*b, *a, {"b1", "b2", "b3"});
  EXPECT_EQ(poll(*b, 3), (std::vector<std::string>{"0:0=a1", "0:1=a2", "0:2=a3"}));
  EXPECT_EQ(poll(*a, 3), (std::vector<std::string>{"0:0=b1", "0:1=b2", "0:2=b3"}));
  ASSERT_TRUE(wait_until([&] { return route(*a, b_id).has_value(); }));
  EXPECT_EQ(a->liveness()->addresses->get(b_id), net::PeerAddr::udp(b_addr));

  // B is dropped (shut down, its object released): A's detector reports
  // it failed exactly once and the route to it goes.
  run(b->shutdown());
  b.reset();
  auto detector = a->liveness()->detector;
  // (The failure handlers run after the detector counts the failure; the
  // departure is recorded last.)
  ASSERT_TRUE(wait_until([&] { return a->liveness()->departed->departure_of(b_id).has_value(); }));
  EXPECT_EQ(detector->failures_total(), 1u);
  EXPECT_EQ(detector->failed_peers(), std::vector<uint64_t>{b_id});
  EXPECT_EQ(detector->entry(b_id)->failure_seq, 1u);
  EXPECT_EQ(detector->entry(b_id)->state, PeerState::failed);
  EXPECT_FALSE(route(*a, b_id).has_value());
  // Further cycles do not report it again.
  const uint64_t beacons = a->liveness()->beacons->built_count();
  ASSERT_TRUE(wait_until([&] { return a->liveness()->beacons->built_count() >= beacons + 3; }));
  EXPECT_EQ(detector->failures_total(), 1u);

  // B rebuilt on its port with its keys (the port may take a moment to be
  // free again), and joined again: one recovery, the route back.
  std::shared_ptr<MeshNode> b2;
  ASSERT_TRUE(wait_until([&] {
    auto r = create(kb, b_addr);
    if (r) b2 = *r;
    return r.has_value();
  }));
  EXPECT_EQ(b2->node_id(), b_id);
  EXPECT_EQ(b2->local_addr(), b_addr);
  {
    SCOPED_TRACE("join of the rebuilt B");
    join(a, b2);
  }
  if (HasFatalFailure()) return;
  EXPECT_EQ(detector->recoveries_total(), 1u);
  EXPECT_TRUE(detector->failed_peers().empty());
  // (The new session's install already put the route back, so the
  // recovery finds nothing to repair.)
  ASSERT_TRUE(route(*a, b_id).has_value());
  const auto back = *route(*a, b_id);
  const net::Route* via = back.static_route ? &*back.static_route : back.learned_route ? &*back.learned_route : nullptr;
  ASSERT_NE(via, nullptr);
  EXPECT_EQ(via->next_hop, net::PeerAddr::udp(b_addr));

  // Traffic resumes both ways on the new sessions.
  push(*a, *b2, {"a4"});
  push(*b2, *a, {"b4", "b5"});
  EXPECT_EQ(poll(*b2, 1), (std::vector<std::string>{"0:0=a4"}));
  EXPECT_EQ(poll(*a, 2), (std::vector<std::string>{"0:0=b4", "0:1=b5"}));
  EXPECT_EQ(detector->failures_total(), 1u);

  // Shutdown: once both nodes are released, nothing holds any component
  // (no task still runs on one).
  auto weak_parts = [](const MeshNode& n) {
    return std::vector<std::weak_ptr<const void>>{
        n.core(), n.lifecycle(), n.transport(), n.peers(), n.liveness(), n.inbound(), n.routing(), n.channels(),
        n.peer_identity(), n.capabilities(), n.nat(), n.subnet(), n.org(), n.sensing(), n.rpc()};
  };
  auto parts = weak_parts(*a);
  for (auto& w : weak_parts(*b2)) parts.push_back(w);
  run(a->shutdown());
  run(b2->shutdown());
  a.reset();
  b2.reset();
  detector.reset();
  for (size_t i = 0; i < parts.size(); ++i) {
    EXPECT_TRUE(wait_until([&] { return parts[i].expired(); })) << "component " << i % 15;
  }
}

}  // namespace sessions_road_test
}  // namespace zor::mesh
