// The maintenance cycle over real UDP on 127.0.0.1 with injected instants:
// heartbeats and the cycle's beacon, failure detection with the node's
// failure and recovery handlers, route repair and reinstallation, eviction
// of dead peers, and beacon bursts with a shrunk round gap.
#include <gtest/gtest.h>

#include "base/endian.h"
#include "mesh/liveness/beacon_burst.h"
#include "mesh/liveness/eviction.h"
#include "mesh/liveness/maintenance.h"
#include "mesh/liveness/peer_health.h"
#include "mesh/session/route_failover.h"
#include "net/routing_table.h"
#include "net/session/session_table.h"
#include "session_fixture.h"

namespace zor::mesh {
namespace liveness_test {

using namespace zor::mesh::testing;

constexpr uint64_t kSec = 1'000'000'000ULL;
constexpr uint64_t kT0 = 1000 * kSec;  // monotonic instant of the first sighting

class LivenessTest : public SessionFixture {
 protected:
  LivenessTest() {
    failover = std::make_shared<RouteFailover>(routes, addresses, [this](uint64_t node) -> std::optional<SessionHint> {
      auto e = peers->entry(node);
      if (!e || !e->session) return std::nullopt;
      return SessionHint{e->session->session_id(), e->addr, e->kind != PeerPathKind::Direct};
    });
    auto ctx = std::make_shared<PeerHealthContext>();
    ctx->failover = failover;
    ctx->departed = departed;
    ctx->bursts = bursts();
    ctx->side_tables = side_tables;
    detector = std::make_shared<FailureDetector>(FailureDetectorConfig{.base_interval = Duration::from_secs(5)},
                                                 addresses, make_peer_health_handlers(ctx));
    failover->install_generation_check([d = std::weak_ptr(detector)](uint64_t node, uint64_t generation) {
      auto det = d.lock();
      return det && det->generation_matches(node, generation);
    });
  }

  BeaconBurstInputs bursts() {
    return BeaconBurstInputs{beacons, debounce, peers, net::DatagramSender{a, tunnels}, rt->executor(), stop, gap};
  }
  MaintenanceContext maintenance() {
    MaintenanceContext m{peers, net::DatagramSender{a, tunnels}, beacons, detector,
                         EvictionContext{peers, detector, routes, socket_sessions, marks, idle_limit}};
    m.transient_marks = marks;
    return m;
  }
  // A sign of life from the peer at monotonic `now`.
  void heard(const Peer& p, uint64_t now) { detector->refresh(p.node_id, p.addr, p.at_a->session_id(), now); }

  static uint64_t beacon_sequence(const std::vector<uint8_t>& d) { return load_le<uint64_t>(d.data() + 32); }
  static uint64_t beacon_time_us(const std::vector<uint8_t>& d) { return load_le<uint64_t>(d.data() + 42); }

  std::shared_ptr<PeerAddressBook> addresses = std::make_shared<PeerAddressBook>();
  std::shared_ptr<net::RoutingTable> routes = std::make_shared<net::RoutingTable>(kLocalNode);
  std::shared_ptr<BeaconSource> beacons = std::make_shared<BeaconSource>(origin_block_for(kLocalNode), 3);
  std::shared_ptr<BeaconDebounce> debounce = std::make_shared<BeaconDebounce>(Duration::from_millis(250));
  std::shared_ptr<DepartedPeers> departed = std::make_shared<DepartedPeers>();
  std::shared_ptr<net::session::SessionTable> socket_sessions = std::make_shared<net::session::SessionTable>();
  std::shared_ptr<PeerSideTables> side_tables = std::make_shared<PeerSideTables>();
  std::shared_ptr<TransientPeerMarks> marks = std::make_shared<TransientPeerMarks>(4);
  Duration gap = Duration::from_millis(20);
  rt::CancellationToken stop;
  Duration idle_limit = LivenessLimits::from_session_timeout(Duration::from_secs(30)).eviction_idle_limit;
  std::shared_ptr<RouteFailover> failover;
  std::shared_ptr<FailureDetector> detector;
};

TEST_F(LivenessTest, ACycleSendsHeartbeatThenBeaconToEachPeerButThePartitionedOne) {
  Peer b = add_peer(2), c = add_peer(3), d = add_peer(4);
  peers->partitioned.partition(d.addr);
  for (const Peer* p : {&b, &c, &d}) heard(*p, kT0);

  const CycleReport first = run(maintenance_cycle(maintenance(), kT0 + kSec, 1'700'000'000 * kSec));
  EXPECT_EQ(first.targets, 2u);
  EXPECT_EQ(first.datagrams_sent, 4u);
  for (Peer* p : {&b, &c}) {
    const auto heartbeat = receive(*p);
    EXPECT_EQ(net::session::sort_datagram(heartbeat).kind, net::session::DatagramKind::Heartbeat);
    const auto beacon = receive(*p);
    ASSERT_EQ(beacon.size(), kBeaconSize);
    auto parsed = parse_beacon(beacon);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->sequence, first.beacon_sequence);
    EXPECT_EQ(parsed->origin_node_id(), kLocalNode);
    EXPECT_EQ(parsed->ttl, 3);
    EXPECT_EQ(parsed->hop_count, 0);
    EXPECT_EQ(parsed->timestamp_us, 1'700'000'000'000'000ULL);
  }
  send_marker(d);
  EXPECT_TRUE(next_is_marker(d));

  const CycleReport second = run(maintenance_cycle(maintenance(), kT0 + 2 * kSec, 1'700'000'001 * kSec));
  EXPECT_EQ(second.beacon_sequence, first.beacon_sequence + 1);
  receive(b);
  EXPECT_EQ(beacon_sequence(receive(b)), first.beacon_sequence + 1);
  EXPECT_TRUE(first.failures.empty() && second.failures.empty());
}

TEST_F(LivenessTest, AFailedPeerIsReportedOnceAndLeavesTheRouteTable) {
  Peer b = add_peer(2), c = add_peer(3);
  std::vector<uint64_t> side_removals;
  side_tables->remove[0] = [&](uint64_t n) { side_removals.push_back(n * 10 + 0); };
  side_tables->remove[4] = [&](uint64_t n) { side_removals.push_back(n * 10 + 4); };
  side_tables->remove[5] = [&](uint64_t n) { side_removals.push_back(n * 10 + 5); };
  heard(b, kT0);
  heard(c, kT0);
  routes->add_route(b.node_id, b.addr, kT0);
  routes->learn_route(90, b.addr, b.node_id, kT0);  // a node reached through B
  routes->add_route(c.node_id, c.addr, kT0);

  // C stays heard; B goes silent for 15 s (3 base intervals).
  heard(c, kT0 + 14 * kSec);
  const CycleReport r = run(maintenance_cycle(maintenance(), kT0 + 15 * kSec, 1'700'000'000 * kSec));
  ASSERT_EQ(r.failures.size(), 1u);
  EXPECT_EQ(r.failures[0].node_id, b.node_id);
  EXPECT_EQ(r.failures[0].failure_seq, 1u);
  EXPECT_FALSE(routes->entry(b.node_id).has_value());
  EXPECT_FALSE(routes->entry(90).has_value());
  EXPECT_TRUE(routes->entry(c.node_id).has_value());
  EXPECT_EQ(departed->departure_of(b.node_id), 1u);
  EXPECT_EQ(side_removals, (std::vector<uint64_t>{20, 24, 25}));  // (a), (e), then (f)

  // Still silent: not reported again.
  heard(c, kT0 + 19 * kSec);
  const CycleReport later = run(maintenance_cycle(maintenance(), kT0 + 20 * kSec, 1'700'000'000 * kSec));
  EXPECT_TRUE(later.failures.empty());
  EXPECT_EQ(detector->failures_total(), 1u);
}

TEST_F(LivenessTest, EvictionRemovesAnIdleFailedPeerEverywhereButKeepsAReplacedSession) {
  Peer b = add_peer(2), c = add_peer(3);
  idle_limit = Duration::from_secs(60);
  for (const Peer* p : {&b, &c}) {
    socket_sessions->insert({p->at_a, nullptr});
    marks->mark(p->node_id, kT0 + 14 * kSec);
    routes->add_route(p->node_id, p->addr, kT0);
    heard(*p, kT0);
  }
  const uint64_t wall = 1'700'000'000 * kSec;
  b.at_a->last_activity_ns.store(wall - 61 * kSec);
  // C's session was replaced after the detector last heard it: the new one
  // is in the table, recently active.
  auto [fresh_keys, unused] = handshake_keys();
  auto replacement = net::PeerSession::create(fresh_keys, c.addr, 1, false);
  replacement->last_activity_ns.store(wall - kSec);
  peers->sessions.insert(c.node_id, SessionEntry{replacement, c.addr, PeerPathKind::Direct});

  const CycleReport r = run(maintenance_cycle(maintenance(), kT0 + 15 * kSec, wall));
  ASSERT_EQ(r.failures.size(), 2u);
  ASSERT_EQ(r.evictions.size(), 1u);
  EXPECT_EQ(r.evictions[0], (EvictionOutcome{b.node_id, b.at_a->session_id(), true}));

  // B: gone from the peer table, the path index, the address book, the
  // detector, the socket's sessions and the route table.
  EXPECT_FALSE(peers->entry(b.node_id));
  EXPECT_FALSE(peers->node_at(b.addr));
  EXPECT_FALSE(addresses->get(b.node_id));
  EXPECT_FALSE(detector->entry(b.node_id));
  EXPECT_FALSE(routes->entry(b.node_id));
  EXPECT_FALSE(b.at_a->active.load());
  EXPECT_FALSE(marks->contains(b.node_id));
  EXPECT_TRUE(marks->contains(c.node_id));
  EXPECT_EQ(socket_sessions->size(), 1u);
  EXPECT_EQ(detector->tracked_count(), 1u);

  // C: the failure named its old session, so the route repair left C's
  // route alone, and the new session is not idle.
  EXPECT_EQ(peers->session_of(c.node_id), replacement);
  EXPECT_EQ(peers->node_at(c.addr), c.node_id);
  EXPECT_TRUE(routes->entry(c.node_id).has_value());
  EXPECT_TRUE(addresses->get(c.node_id).has_value());
}

TEST_F(LivenessTest, EvictionLimitsSaturate) {
  Peer b = add_peer(2);
  heard(b, 0);
  b.at_a->last_activity_ns.store(0);
  // A limit of Duration::max() never evicts, even at the last instant.
  idle_limit = Duration::max();
  auto r = run(maintenance_cycle(maintenance(), UINT64_MAX, UINT64_MAX));
  ASSERT_EQ(r.failures.size(), 1u);
  EXPECT_TRUE(r.evictions.empty());
  // A last activity after now is idle 0: kept under a zero limit.
  idle_limit = Duration::zero();
  b.at_a->last_activity_ns.store(UINT64_MAX);
  r = run(maintenance_cycle(maintenance(), UINT64_MAX, 5));
  EXPECT_TRUE(r.evictions.empty());
  EXPECT_TRUE(peers->entry(b.node_id));
}

TEST_F(LivenessTest, RecoveryReinstallsTheRouteAndSendsABeaconRound) {
  Peer b = add_peer(2);
  heard(b, kT0);
  routes->add_route(b.node_id, b.addr, kT0);
  run(maintenance_cycle(maintenance(), kT0 + 15 * kSec, 1'700'000'000 * kSec));
  for (int i = 0; i < 2; ++i) receive(b);  // the cycle's heartbeat and beacon
  ASSERT_FALSE(routes->entry(b.node_id).has_value());

  const uint64_t next = beacons->next_sequence();
  auto recovery = detector->refresh(b.node_id, b.addr, b.at_a->session_id(), kT0 + 16 * kSec);
  ASSERT_TRUE(recovery);
  EXPECT_EQ(recovery->failure_seq, 1u);
  auto route = routes->entry(b.node_id);
  ASSERT_TRUE(route.has_value());
  ASSERT_TRUE(route->static_route.has_value());
  EXPECT_EQ(route->static_route->next_hop, b.addr);
  EXPECT_EQ(failover->recovery_installs(), 1u);
  // One round, with a fresh sequence number.
  EXPECT_EQ(beacon_sequence(receive(b)), next);
}

TEST_F(LivenessTest, ABurstAfterAConnectIsTwoRoundsAGapApartAndLaterRequestsFold) {
  Peer b = add_peer(2);
  const uint64_t now = monotonic_nanos();
  const auto first = schedule_beacon_burst(bursts(), 1, now);
  EXPECT_EQ(first.decision, BeaconDebounce::Decision::now);
  const auto one = receive(b), two = receive(b);
  EXPECT_EQ(beacon_sequence(two), beacon_sequence(one) + 1);
  EXPECT_GE(beacon_time_us(two) - beacon_time_us(one), gap.as_nanos_saturating() / 1000);

  // Inside the interval: one delayed burst, further requests fold into it.
  EXPECT_EQ(schedule_beacon_burst(bursts(), 1, now + 1).decision, BeaconDebounce::Decision::later);
  EXPECT_EQ(schedule_beacon_burst(bursts(), 0, now + 2).decision, BeaconDebounce::Decision::skip);
  const auto three = receive(b), four = receive(b);
  EXPECT_EQ(beacon_sequence(three), beacon_sequence(two) + 1);
  EXPECT_EQ(beacon_sequence(four), beacon_sequence(three) + 1);
  send_marker(b);
  EXPECT_TRUE(next_is_marker(b));
}

TEST_F(LivenessTest, AStoppedNodeSendsNoDelayedBurst) {
  Peer b = add_peer(2);
  debounce = std::make_shared<BeaconDebounce>(Duration::from_millis(20));
  const uint64_t now = monotonic_nanos();
  ASSERT_EQ(schedule_beacon_burst(bursts(), 0, now).decision, BeaconDebounce::Decision::now);
  receive(b);
  ASSERT_EQ(schedule_beacon_burst(bursts(), 1, now + 1).decision, BeaconDebounce::Decision::later);
  const uint64_t built = beacons->built_count();
  stop.cancel();
  // Long past the delay: the delayed burst ended without building anything
  // and left no pending mark behind.
  ASSERT_TRUE(wait_until([&] {
    return debounce->request(monotonic_nanos(), 0).decision != BeaconDebounce::Decision::skip;
  }));
  EXPECT_EQ(beacons->built_count(), built);
  send_marker(b);
  EXPECT_TRUE(next_is_marker(b));
}

TEST_F(LivenessTest, TheTickCyclesOnItsIntervalAndEndsOnStop) {
  Peer b = add_peer(2);
  auto task = rt::spawn(rt->executor(), maintenance_tick(maintenance(), stop, Duration::from_millis(5)));
  receive(b);
  const uint64_t s1 = beacon_sequence(receive(b));
  receive(b);
  EXPECT_EQ(beacon_sequence(receive(b)), s1 + 1);
  stop.cancel();
  auto joined = run(rt::timeout(kDeadline, task.join()));
  EXPECT_TRUE(joined);
}

// The sweep TTL with session_timeout 30 s is 90 s: a half refreshed exactly
// 90 s ago stays, 90 s and 1 ns ago goes.
TEST(PresenceSweep, ClearsStaleHalvesRemovesEmptyEntriesAndRestampsTheRest) {
  const Duration ttl = LivenessLimits::from_session_timeout(Duration::from_secs(30)).sweep_ttl;
  const uint64_t now = 1000 * kSec;
  PresenceTable t(4);
  t.refresh(1, 0, now - 90 * kSec);      // kept: exactly the TTL
  t.refresh(2, 0, now - 90 * kSec - 1);  // both halves stale: removed, counted live
  t.refresh(2, 1, now - 100 * kSec);
  t.refresh(3, 0, now - 91 * kSec);      // one half stale: restamped
  t.refresh(3, 1, now);
  t.refresh(4, 1, now + kSec);  // after now: age 0
  ASSERT_EQ(t.live_count(), 4u);
  t.set_next_stamp_for_testing(UINT64_MAX);
  EXPECT_EQ(t.sweep(now, ttl), 1u);
  EXPECT_EQ(t.live_count(), 3u);
  EXPECT_TRUE(t.entry(1));
  EXPECT_FALSE(t.entry(2));
  ASSERT_TRUE(t.entry(3));
  EXPECT_FALSE(t.entry(3)->halves[0]);
  EXPECT_EQ(t.entry(3)->stamp, UINT64_MAX);
  EXPECT_TRUE(t.wrapped());
  EXPECT_TRUE(t.entry(4));
}

TEST(StatusSweep, RemovesEntriesBeforeTheCutoffAndSkipsAnUnrepresentableOne) {
  const Duration ttl = Duration::from_secs(90);
  StampedEntries t(4);
  t.store(1, 10 * kSec);
  EXPECT_EQ(t.sweep(50 * kSec, ttl), 0u);  // now - 90 s lies before the origin
  const uint64_t now = 1000 * kSec;
  t.store(2, now - 90 * kSec);  // exactly at the cutoff: stays
  t.store(3, now - 90 * kSec - 1);
  EXPECT_EQ(t.sweep(now, ttl), 2u);
  EXPECT_EQ(t.count(), 1u);
  EXPECT_TRUE(t.contains(2));
  EXPECT_EQ(t.sweep(now, Duration::max()), 0u);
}

TEST(TransientMarks, GoAtFortyWholeSeconds) {
  TransientPeerMarks m(4);
  const uint64_t now = 1000 * kSec;
  m.mark(1, now - 40 * kSec);
  m.mark(2, now - 40 * kSec + 1);  // 39.999... s
  m.mark(3, now + kSec);
  EXPECT_EQ(m.sweep(now), 1u);
  EXPECT_FALSE(m.contains(1));
  EXPECT_TRUE(m.contains(2));
  EXPECT_TRUE(m.contains(3));
}

TEST_F(LivenessTest, TheCycleSweepsItsTablesAndEachSessionsStreams) {
  Peer b = add_peer(2);
  auto presence = std::make_shared<PresenceTable>(4);
  presence->refresh(7, 0, 0);
  marks->mark(9, kT0);
  for (uint64_t id : {10, 11}) b.at_a->stream_state(id);
  auto m = maintenance();
  m.presence = presence;
  m.stream_idle_timeout = Duration::from_secs(300);
  // Stream times are the coarse wall clock: 301 s after the streams began,
  // both are idle past the limit.
  const uint64_t created = b.at_a->find_stream(10)->last_activity_ns();
  const CycleReport r = run(maintenance_cycle(m, kT0 + 41 * kSec, created + 301 * kSec));
  EXPECT_EQ(r.presence_removed, 1u);
  EXPECT_EQ(r.marks_removed, 1u);
  EXPECT_EQ(r.streams_closed, 2u);
  EXPECT_EQ(b.at_a->stream_count(), 0u);
}

TEST(StreamUpkeep, ClosesIdleStreamsThenTheLeastRecentAboveTheCap) {
  wire::SessionKeys keys;
  keys.session_id = 1;
  auto s = net::PeerSession::create(keys, net::PeerAddr::udp(loopback(9)), 1, false);
  for (uint64_t id = 1; id <= 4; ++id) s->stream_state(id);
  const uint64_t t = s->find_stream(1)->last_activity_ns();
  // Stream 3 is used once the coarse clock has moved on: the most recent.
  ASSERT_TRUE(wait_until([&] { return coarse_now_nanos() > t; }));
  s->find_stream(3)->next_sequence();
  const uint64_t t3 = s->find_stream(3)->last_activity_ns();
  ASSERT_GT(t3, t);
  // Nothing is idle and the cap holds: nothing closes.
  EXPECT_EQ(s->sweep_streams(Duration::from_secs(300), 4, t3), 0u);
  // A cap of 1: the three least recent go; the closed ones are marked.
  auto one = s->find_stream(1);
  EXPECT_EQ(s->sweep_streams(Duration::from_secs(300), 1, t3), 3u);
  EXPECT_EQ(s->stream_count(), 1u);
  EXPECT_TRUE(s->find_stream(3));
  EXPECT_TRUE(one->closed());
  // Idle for longer than the limit: the last one goes too; exactly the
  // limit keeps it.
  EXPECT_EQ(s->sweep_streams(Duration::from_secs(300), 1, t3 + 300 * kSec), 0u);
  EXPECT_EQ(s->sweep_streams(Duration::from_secs(300), 1, t3 + 300 * kSec + 1), 1u);
  EXPECT_EQ(s->stream_count(), 0u);
}

TEST(DepartedPeersTable, ClearsWhenFullAndNumbersEveryDeparture) {
  DepartedPeers d;
  for (uint64_t n = 0; n < DepartedPeers::kCapacity; ++n) d.record(n);
  EXPECT_EQ(d.size(), DepartedPeers::kCapacity);
  EXPECT_EQ(d.record(7), DepartedPeers::kCapacity + 1);  // already there: no clear
  EXPECT_EQ(d.size(), DepartedPeers::kCapacity);
  EXPECT_EQ(d.record(999'999), DepartedPeers::kCapacity + 2);
  EXPECT_EQ(d.size(), 1u);
  EXPECT_EQ(d.departure_of(999'999), DepartedPeers::kCapacity + 2);
  EXPECT_FALSE(d.departure_of(7));
}

}  // namespace liveness_test
}  // namespace zor::mesh
