#include "mesh/session/route_failover.h"

#include <gtest/gtest.h>

#include <map>

#include "mesh/session/failure_detector.h"

namespace zor::mesh {
namespace route_failover_test {

using net::PeerAddr;
using net::Route;

constexpr uint64_t kSec = 1'000'000'000;
constexpr uint64_t kNow = 1000 * kSec;
constexpr uint64_t P = 7;  // the peer that fails
const PeerAddr addr_p = PeerAddr::udp(SocketAddr::v4({10, 0, 0, 7}, 7000));
const PeerAddr addr_q = PeerAddr::udp(SocketAddr::v4({10, 0, 0, 8}, 8000));
const PeerAddr addr_r = PeerAddr::udp(SocketAddr::v4({10, 0, 0, 9}, 9000));

struct Fixture {
  std::shared_ptr<net::RoutingTable> routes = std::make_shared<net::RoutingTable>(1);
  std::shared_ptr<PeerAddressBook> book = std::make_shared<PeerAddressBook>();
  std::map<uint64_t, SessionHint> sessions;  // what the session table says
  int resolver_calls = 0;
  std::function<void()> on_resolve;
  RouteFailover failover{routes, book, [this](uint64_t id) -> std::optional<SessionHint> {
                           ++resolver_calls;
                           if (on_resolve) on_resolve();
                           auto it = sessions.find(id);
                           if (it == sessions.end()) return std::nullopt;
                           return it->second;
                         }};
  Fixture() { routes->set_max_route_age_ns(90 * kSec); }
};

TEST(RouteFailover, AFailedPeerLosesRoutesThroughItsSessionAndToItsAddress) {
  Fixture f;
  f.book->record(P, addr_p);
  f.routes->learn_route(P, addr_p, P, kNow);   // P itself: learned and
  f.routes->add_route(P, addr_p, kNow);         // static, both to P
  f.routes->add_route(20, addr_q, kNow);        // another way to 20 ...
  f.routes->learn_route(20, addr_p, P, kNow);   // ... beside the one through P
  f.routes->learn_route(30, addr_p, 30, kNow);  // 30 taught by its own session at P's address: kept
  f.routes->add_route(40, addr_r, kNow);        // unrelated
  const uint64_t stamp20 = f.routes->entry(20)->stamp, stamp30 = f.routes->entry(30)->stamp;
  EXPECT_EQ(f.routes->lookup(20, kNow), addr_p);  // equal hops: the learned route
  ASSERT_EQ(f.routes->route_count(), 4);

  f.failover.peer_failed(P, 0, 0, kNow);
  EXPECT_FALSE(f.routes->entry(P));
  EXPECT_EQ(f.routes->route_count(), 3);
  ASSERT_TRUE(f.routes->entry(20));
  EXPECT_FALSE(f.routes->entry(20)->learned_route);
  EXPECT_GT(f.routes->entry(20)->stamp, stamp20);
  EXPECT_EQ(f.routes->lookup(20, kNow), addr_q);  // the remaining route now serves
  EXPECT_EQ(f.routes->entry(30)->stamp, stamp30);
  EXPECT_EQ(f.failover.failure_repairs(), 1u);

  // Nothing left to remove: the counter stays.
  f.failover.peer_failed(P, 0, 0, kNow);
  EXPECT_EQ(f.failover.failure_repairs(), 1u);
}

TEST(RouteFailover, APeerMissingFromTheAddressBookHasNothingToRepair) {
  Fixture f;
  f.routes->learn_route(20, addr_p, P, kNow);
  f.failover.peer_failed(P, 0, 0, kNow);
  EXPECT_TRUE(f.routes->entry(20)->learned_route);
  EXPECT_EQ(f.failover.failure_repairs(), 0u);
}

TEST(RouteFailover, StaleEventsChangeNothing) {
  FailureDetector detector({}, std::make_shared<PeerAddressBook>());
  detector.refresh(P, addr_p, 5, 0);
  detector.evaluate(20 * kSec);
  const uint64_t current = detector.entry(P)->generation;
  ASSERT_NE(current, 0u);

  struct Case {
    const char* what;
    uint64_t session_id, generation;
    bool repaired;
  };
  const Case cases[] = {
      {"other session", 6, current, false},
      {"old generation", 5, current + 1, false},
      {"current", 5, current, true},
      {"session 0 skips the session test", 0, current, true},
      {"generation 0 skips the generation test", 5, 0, true},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.book->record(P, addr_p);
    f.sessions[P] = SessionHint{5, addr_p, false};
    ASSERT_TRUE(f.failover.install_generation_check(
        [&](uint64_t id, uint64_t g) { return detector.generation_matches(id, g); }));
    EXPECT_FALSE(f.failover.install_generation_check([](uint64_t, uint64_t) { return true; }));
    f.routes->add_route(P, addr_p, kNow);
    f.failover.peer_failed(P, c.session_id, c.generation, kNow);
    EXPECT_EQ(!f.routes->entry(P), c.repaired) << c.what;
    EXPECT_EQ(f.failover.failure_repairs(), c.repaired ? 1u : 0u) << c.what;
  }
}

TEST(RouteFailover, ADestinationChangedUnderEveryAttemptIsLeftAlone) {
  Fixture f;
  f.book->record(P, addr_p);
  f.routes->learn_route(20, addr_p, P, kNow);
  f.routes->learn_route(21, addr_p, P, kNow);
  // Every resolver call after the first changes destination 20 between the
  // view and the write, as a concurrent writer would.
  uint16_t hops = 1;
  f.on_resolve = [&] {
    if (f.resolver_calls == 1) return;
    hops = hops == 1 ? 2 : 1;
    f.routes->update(20, [&](auto&, auto& learned) {
      if (learned) learned->hops = hops;
    });
  };
  f.failover.peer_failed(P, 0, 0, kNow);
  EXPECT_EQ(f.resolver_calls, 1 + RouteFailover::kRepairAttempts + 1);
  EXPECT_TRUE(f.routes->entry(20));   // given up after four attempts
  EXPECT_FALSE(f.routes->entry(21));  // repaired
  EXPECT_EQ(f.failover.failure_repairs(), 1u);
}

TEST(RouteFailover, AWrappedChangeCounterFreezesTheTable) {
  Fixture f;
  f.book->record(P, addr_p);
  f.routes->set_next_stamp_for_testing(UINT64_MAX);
  f.routes->add_route(P, addr_p, kNow);
  ASSERT_TRUE(f.routes->wrapped());
  f.failover.peer_failed(P, 0, 0, kNow);
  EXPECT_TRUE(f.routes->entry(P));
  f.failover.peer_recovered(99, 0, 0, kNow);
  EXPECT_FALSE(f.routes->entry(99));
  EXPECT_EQ(f.failover.failure_repairs(), 0u);
  EXPECT_EQ(f.failover.recovery_installs(), 0u);
}

TEST(RouteFailover, RecoveryInstallsOneRouteAtTheCurrentAddress) {
  {  // No session entry: a static route at the address book's address.
    Fixture f;
    f.book->record(P, addr_p);
    f.failover.peer_recovered(P, 0, 0, kNow);
    auto e = f.routes->entry(P);
    ASSERT_TRUE(e && e->static_route);
    EXPECT_FALSE(e->learned_route);
    EXPECT_EQ(e->static_route->next_hop, addr_p);
    EXPECT_EQ(e->static_route->hops, 1);
    EXPECT_TRUE(e->static_route->active);
    EXPECT_EQ(e->static_route->updated_at_ns, kNow);
    EXPECT_EQ(f.routes->route_count(), 1);
    EXPECT_EQ(f.failover.recovery_installs(), 1u);
    // Already served by a fresh route at that address: nothing to do.
    const uint64_t stamp = e->stamp;
    f.failover.peer_recovered(P, 0, 0, kNow + kSec);
    EXPECT_EQ(f.routes->entry(P)->stamp, stamp);
    EXPECT_EQ(f.routes->entry(P)->static_route->updated_at_ns, kNow);
    EXPECT_EQ(f.failover.recovery_installs(), 1u);
  }
  {  // The session table's address wins over the book; via_session gives the learned slot.
    Fixture f;
    f.book->record(P, addr_p);
    f.sessions[P] = SessionHint{5, addr_q, true};
    f.routes->add_route(P, addr_r, kNow);
    f.failover.peer_recovered(P, 5, 0, kNow);
    auto e = f.routes->entry(P);
    ASSERT_TRUE(e && e->learned_route);
    EXPECT_EQ(e->learned_route->origin, P);
    EXPECT_EQ(e->learned_route->next_hop, addr_q);
    EXPECT_EQ(e->static_route->next_hop, addr_r);
    EXPECT_EQ(f.routes->lookup(P, kNow), addr_q);
    EXPECT_EQ(f.routes->route_count(), 1);
    EXPECT_EQ(f.failover.recovery_installs(), 1u);
    // Fresh, same address, through the peer itself: nothing changes.
    f.failover.peer_recovered(P, 5, 0, kNow);
    EXPECT_EQ(f.failover.recovery_installs(), 1u);
    // A hint naming another session than the event's: stale.
    f.sessions[P] = SessionHint{6, addr_r, true};
    f.failover.peer_recovered(P, 5, 0, kNow);
    EXPECT_EQ(f.routes->entry(P)->learned_route->next_hop, addr_q);
  }
  {  // A stale static route at the right address is refreshed.
    Fixture f;
    f.book->record(P, addr_p);
    f.routes->add_route(P, addr_p, 0);
    f.failover.peer_recovered(P, 0, 0, kNow);
    EXPECT_EQ(f.routes->entry(P)->static_route->updated_at_ns, kNow);
    EXPECT_EQ(f.failover.recovery_installs(), 1u);
  }
  {  // Nowhere to go: neither a session nor a recorded address.
    Fixture f;
    f.failover.peer_recovered(P, 0, 0, kNow);
    EXPECT_FALSE(f.routes->entry(P));
    EXPECT_EQ(f.failover.recovery_installs(), 0u);
  }
}

// The detector, the book and the failover wired as a node wires them: the
// failure handler repairs, the recovery handler reinstalls.
TEST(RouteFailover, DetectorHandlersDriveRepairAndReinstall) {
  auto routes = std::make_shared<net::RoutingTable>(1);
  auto book = std::make_shared<PeerAddressBook>();
  auto failover = std::make_shared<RouteFailover>(routes, book);
  auto detector = std::make_shared<FailureDetector>(
      FailureDetectorConfig{}, book,
      PeerHealthHandlers{
          [failover](const PeerHealthEvent& e) { failover->peer_failed(e.node_id, e.session_id, e.generation, 0); },
          [failover](const PeerHealthEvent& e) {
            failover->peer_recovered(e.node_id, e.session_id, e.generation, 0);
          }});
  failover->install_generation_check(
      [w = std::weak_ptr(detector)](uint64_t id, uint64_t g) {
        auto d = w.lock();
        return d && d->generation_matches(id, g);
      });
  detector->refresh(P, addr_p, 5, 0);
  routes->add_route(P, addr_p, 0);
  routes->add_route(20, addr_p, 0);
  detector->evaluate(16 * kSec);
  EXPECT_FALSE(routes->entry(P));
  EXPECT_FALSE(routes->entry(20));
  detector->refresh(P, addr_q, 6, 17 * kSec);  // back, at a new address
  EXPECT_EQ(routes->lookup(P, 0), addr_q);
  EXPECT_EQ(failover->recovery_installs(), 1u);
}

}  // namespace route_failover_test
}  // namespace zor::mesh
