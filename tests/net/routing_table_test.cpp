#include "net/routing_table.h"

#include <gtest/gtest.h>

#include "net_test_util.h"

namespace zor::net {
namespace {

using namespace zor::net::testing;

constexpr uint64_t kSec = 1'000'000'000;
const PeerAddr hop_a = PeerAddr::udp(addr("10.0.0.1", 1));
const PeerAddr hop_b = PeerAddr::udp(addr("10.0.0.2", 2));

TEST(RoutingTable, VersionsChangeOnlyWhenARouteChanges) {
  RoutingTable t(7);
  const uint64_t v1 = t.add_route(9, hop_a, 100);
  EXPECT_EQ(v1, 1u);
  EXPECT_EQ(t.add_route(9, hop_a, 200), v1);  // only the time moved
  const uint64_t v2 = t.add_route(9, hop_b, 300);
  EXPECT_GT(v2, v1);
  EXPECT_EQ(t.route_count(), 1);
  EXPECT_EQ(t.local_node_id(), 7u);
  // Clearing both routes removes the entry.
  EXPECT_FALSE(t.update(9, [](auto& p, auto& s) { p.reset(), s.reset(); }));
  EXPECT_EQ(t.route_count(), 0);
  EXPECT_FALSE(t.entry(9));
  // A change that adds nothing to a missing entry leaves it missing.
  EXPECT_FALSE(t.update(10, [](auto&, auto&) {}));
  EXPECT_FALSE(t.entry(10));
}

TEST(RoutingTable, TheVersionCounterWraps) {
  RoutingTable t(0);
  t.set_next_version_for_testing(UINT64_MAX);
  EXPECT_EQ(t.add_route(1, hop_a, 0), UINT64_MAX);
  EXPECT_TRUE(t.version_wrapped());
  EXPECT_EQ(t.add_route(2, hop_a, 0), 0u);
}

TEST(RoutingTable, OfferRouteKeepsFewerHopsAndRefreshesTheTime) {
  RoutingTable t(0);
  t.offer_route(5, hop_a, 2, 10);
  t.offer_route(5, hop_b, 3, 20);
  auto e = t.entry(5);
  EXPECT_EQ(e->primary->next_hop, hop_a);
  EXPECT_EQ(e->primary->hops, 2);
  EXPECT_EQ(e->primary->updated_at_ns, 20u);
  t.offer_route(5, hop_b, 1, 30);
  EXPECT_EQ(t.entry(5)->primary->next_hop, hop_b);
  EXPECT_EQ(t.entry(5)->primary->hops, 1);
}

TEST(RoutingTable, OfferSecondaryRouteRefreshesOnlyTheSameNextHopAndVia) {
  RoutingTable t(0);
  t.offer_secondary_route(5, hop_a, 77, 2, 10);
  t.offer_secondary_route(5, hop_b, 77, 3, 20);  // more hops, other next hop
  EXPECT_EQ(t.entry(5)->secondary->updated_at_ns, 10u);
  t.offer_secondary_route(5, hop_a, 78, 3, 25);  // same next hop, other via
  EXPECT_EQ(t.entry(5)->secondary->updated_at_ns, 10u);
  t.offer_secondary_route(5, hop_a, 77, 3, 30);
  EXPECT_EQ(t.entry(5)->secondary->updated_at_ns, 30u);
  EXPECT_EQ(t.entry(5)->secondary->via, 77u);
  EXPECT_EQ(t.entry(5)->secondary->hops, 2);
}

TEST(RoutingTable, LookupPrefersFewerHopsThenTheSecondaryAndSkipsExpiredRoutes) {
  RoutingTable t(0);
  t.set_route_ttl_ns(route_ttl_for_session_timeout(30 * kSec));
  EXPECT_EQ(t.route_ttl_ns(), 90 * kSec);
  const uint64_t now = 1000 * kSec;
  t.add_route(1, hop_a, now - 89 * kSec);
  EXPECT_EQ(t.lookup(1, now), hop_a);
  t.add_route(2, hop_a, now - 91 * kSec);
  EXPECT_FALSE(t.lookup(2, now));

  t.add_route(3, hop_a, now);
  t.set_secondary_route(3, hop_b, 3, now - 60 * kSec);
  EXPECT_EQ(t.lookup(3, now), hop_b);  // equal hops: the secondary
  EXPECT_EQ(t.lookup(3, now + 31 * kSec), hop_a);  // the secondary expired
  t.offer_route(4, hop_a, 3, now);
  t.set_secondary_route(4, hop_b, 9, now);
  t.update(4, [](auto&, auto& s) { s->hops = 5; });
  EXPECT_EQ(t.lookup(4, now), hop_a);  // fewer hops
  t.update(4, [](auto& p, auto&) { p->usable = false; });
  EXPECT_EQ(t.lookup(4, now), hop_b);
  EXPECT_FALSE(t.lookup(99, now));
  EXPECT_EQ(route_ttl_for_session_timeout(UINT64_MAX / 2), UINT64_MAX);
}

}  // namespace
}  // namespace zor::net
