#include "net/routing_table.h"

#include <gtest/gtest.h>

#include <functional>

#include "net_test_util.h"

namespace zor::net {
namespace routing_table_test {

using namespace zor::net::testing;

constexpr uint64_t kSec = 1'000'000'000;
const PeerAddr hop_a = PeerAddr::udp(addr("10.0.0.1", 1));
const PeerAddr hop_b = PeerAddr::udp(addr("10.0.0.2", 2));

TEST(RoutingTable, StampsChangeOnlyWhenARouteChanges) {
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

TEST(RoutingTable, TheChangeCounterWraps) {
  RoutingTable t(0);
  t.set_next_stamp_for_testing(UINT64_MAX);
  EXPECT_EQ(t.add_route(1, hop_a, 0), UINT64_MAX);
  EXPECT_TRUE(t.wrapped());
  EXPECT_EQ(t.add_route(2, hop_a, 0), 0u);
}

TEST(RoutingTable, OfferRouteKeepsFewerHopsAndRefreshesTheTime) {
  RoutingTable t(0);
  t.offer_route(5, hop_a, 2, 10);
  t.offer_route(5, hop_b, 3, 20);
  auto e = t.entry(5);
  EXPECT_EQ(e->static_route->next_hop, hop_a);
  EXPECT_EQ(e->static_route->hops, 2);
  EXPECT_EQ(e->static_route->updated_at_ns, 20u);
  t.offer_route(5, hop_b, 1, 30);
  EXPECT_EQ(t.entry(5)->static_route->next_hop, hop_b);
  EXPECT_EQ(t.entry(5)->static_route->hops, 1);
}

TEST(RoutingTable, OfferLearnedRouteRefreshesOnlyTheSameNextHopAndOrigin) {
  RoutingTable t(0);
  t.offer_learned_route(5, hop_a, 77, 2, 10);
  t.offer_learned_route(5, hop_b, 77, 3, 20);  // more hops, other next hop
  EXPECT_EQ(t.entry(5)->learned_route->updated_at_ns, 10u);
  t.offer_learned_route(5, hop_a, 78, 3, 25);  // same next hop, other origin
  EXPECT_EQ(t.entry(5)->learned_route->updated_at_ns, 10u);
  t.offer_learned_route(5, hop_a, 77, 3, 30);
  EXPECT_EQ(t.entry(5)->learned_route->updated_at_ns, 30u);
  EXPECT_EQ(t.entry(5)->learned_route->origin, 77u);
  EXPECT_EQ(t.entry(5)->learned_route->hops, 2);
}

TEST(RoutingTable, LookupPrefersFewerHopsThenTheLearnedRouteAndSkipsExpiredRoutes) {
  RoutingTable t(0);
  t.set_max_route_age_ns(max_route_age_for_session_timeout(30 * kSec));
  EXPECT_EQ(t.max_route_age_ns(), 90 * kSec);
  const uint64_t now = 1000 * kSec;
  t.add_route(1, hop_a, now - 89 * kSec);
  EXPECT_EQ(t.lookup(1, now), hop_a);
  t.add_route(2, hop_a, now - 91 * kSec);
  EXPECT_FALSE(t.lookup(2, now));

  t.add_route(3, hop_a, now);
  t.learn_route(3, hop_b, 3, now - 60 * kSec);
  EXPECT_EQ(t.lookup(3, now), hop_b);  // equal hops: the learned route
  EXPECT_EQ(t.lookup(3, now + 31 * kSec), hop_a);  // the learned route expired
  t.offer_route(4, hop_a, 3, now);
  t.learn_route(4, hop_b, 4, now);
  t.update(4, [](auto&, auto& s) { s->hops = 5; });
  EXPECT_EQ(t.lookup(4, now), hop_a);  // fewer hops
  t.update(4, [](auto& p, auto&) { p->active = false; });
  EXPECT_EQ(t.lookup(4, now), hop_b);
  EXPECT_FALSE(t.lookup(99, now));
  EXPECT_EQ(max_route_age_for_session_timeout(UINT64_MAX / 2), UINT64_MAX);
}

TEST(RoutingTable, AddAndLearnKeepTheStampOnlyForTheSameRoute) {
  RoutingTable t(0);
  const uint64_t s1 = t.add_route(5, hop_a, 10);
  EXPECT_EQ(t.add_route(5, hop_a, 20), s1);  // same route: time refreshed, stamp kept
  EXPECT_EQ(t.entry(5)->static_route->updated_at_ns, 20u);
  // A static route that was inactive or had more hops is replaced with a new stamp.
  struct Case {
    const char* what;
    std::function<void(Route&)> spoil;
  };
  const Case cases[] = {{"inactive", [](Route& r) { r.active = false; }},
                        {"two hops", [](Route& r) { r.hops = 2; }},
                        {"an origin", [](Route& r) { r.origin = 9; }}};
  for (const auto& c : cases) {
    const uint64_t spoiled = *t.update(5, [&](auto& st, auto&) { c.spoil(*st); });
    const uint64_t again = t.add_route(5, hop_a, 30);
    EXPECT_GT(again, spoiled) << c.what;
    EXPECT_TRUE(t.entry(5)->static_route->active && t.entry(5)->static_route->hops == 1) << c.what;
  }
  const uint64_t prior = t.entry(5)->stamp;
  EXPECT_GT(t.add_route(5, hop_b, 40), prior);  // another next hop: new stamp

  // Learning on a destination with only a static route keeps both, stamps anew,
  // and does not count the entry twice.
  const uint64_t before = t.entry(5)->stamp;
  const uint64_t learned = t.learn_route(5, hop_a, 5, 50);
  EXPECT_GT(learned, before);
  EXPECT_EQ(t.entry(5)->static_route->next_hop, hop_b);
  EXPECT_EQ(t.entry(5)->learned_route->origin, 5u);
  EXPECT_EQ(t.route_count(), 1);
  EXPECT_EQ(t.learn_route(5, hop_a, 5, 60), learned);  // same learned route
  EXPECT_GT(t.learn_route(5, hop_a, 6, 70), learned);  // other origin
}

TEST(RoutingTable, RepointMovesStaticRoutesToAnyDestinationAndLearnedRoutesOfThePeerOnly) {
  RoutingTable t(0);
  const PeerAddr moved = PeerAddr::udp(addr("10.0.0.9", 9));
  const PeerAddr relayed = PeerAddr::relayed(addr("10.0.0.1", 1), 7);
  t.learn_route(1, hop_a, 1, 10);   // the peer's own learned route
  t.learn_route(2, hop_a, 2, 10);   // another node's learned route at the same address
  t.add_route(3, hop_a, 10);        // static route of another destination through the peer
  t.add_route(4, hop_b, 10);        // unrelated
  t.add_route(5, relayed, 10);      // same socket address, but relayed: not equal
  const uint64_t s2 = t.entry(2)->stamp, s4 = t.entry(4)->stamp, s5 = t.entry(5)->stamp;
  const uint64_t s1 = t.entry(1)->stamp, s3 = t.entry(3)->stamp;
  t.repoint(1, hop_a, moved, 99);
  EXPECT_EQ(t.entry(1)->learned_route->next_hop, moved);
  EXPECT_EQ(t.entry(1)->learned_route->updated_at_ns, 99u);
  EXPECT_GT(t.entry(1)->stamp, s1);
  EXPECT_EQ(t.entry(3)->static_route->next_hop, moved);
  EXPECT_GT(t.entry(3)->stamp, s3);
  EXPECT_EQ(t.entry(2)->learned_route->next_hop, hop_a);
  EXPECT_EQ(t.entry(2)->stamp, s2);
  EXPECT_EQ(t.entry(4)->stamp, s4);
  EXPECT_EQ(t.entry(5)->static_route->next_hop, relayed);
  EXPECT_EQ(t.entry(5)->stamp, s5);
  EXPECT_EQ(t.route_count(), 5);
}

TEST(RoutingTable, WithdrawLearnedKeepsStaticRoutesAndRemovesEmptiedEntries) {
  RoutingTable t(0);
  t.add_route(1, hop_b, 10);
  t.learn_route(1, hop_a, 1, 10);
  t.learn_route(2, hop_a, 1, 10);  // taught by node 1 too
  t.learn_route(3, hop_a, 3, 10);
  EXPECT_EQ(t.route_count(), 3);
  const uint64_t s1 = t.entry(1)->stamp, s3 = t.entry(3)->stamp;
  EXPECT_EQ(t.withdraw_learned(1), 2u);
  ASSERT_TRUE(t.entry(1));
  EXPECT_FALSE(t.entry(1)->learned_route);
  EXPECT_EQ(t.entry(1)->static_route->next_hop, hop_b);
  EXPECT_GT(t.entry(1)->stamp, s1);
  EXPECT_FALSE(t.entry(2));
  EXPECT_EQ(t.entry(3)->stamp, s3);
  EXPECT_EQ(t.route_count(), 2);
  EXPECT_EQ(t.withdraw_learned(1), 0u);
}

TEST(RoutingTable, UpdateIfRefusesAnEntryThatChangedSinceTheView) {
  RoutingTable t(0);
  auto clear_learned = [](auto&, auto& l) { l.reset(); };
  auto add_learned = [](auto&, auto& l) { l = Route{1, 5, hop_a, 1, true}; };
  EXPECT_FALSE(t.update_if(1, 7, add_learned));           // expected present, absent
  EXPECT_TRUE(t.update_if(1, std::nullopt, add_learned));  // expected absent, absent
  const uint64_t s = t.entry(1)->stamp;
  EXPECT_FALSE(t.update_if(1, std::nullopt, clear_learned));  // expected absent, present
  EXPECT_FALSE(t.update_if(1, s + 1, clear_learned));
  EXPECT_TRUE(t.update_if(1, s, clear_learned));
  EXPECT_FALSE(t.entry(1));
  EXPECT_EQ(t.route_count(), 0);
}

TEST(RoutingTable, ViewReportsFreshnessAndTheChosenRoute) {
  RoutingTable t(0);
  t.set_max_route_age_ns(100);
  t.add_route(1, hop_a, 1000);
  t.learn_route(1, hop_b, 1, 850);
  auto v = t.view(1, 1000);
  ASSERT_TRUE(v);
  EXPECT_TRUE(v->static_fresh);
  EXPECT_FALSE(v->learned_fresh);  // 150 ns old
  EXPECT_EQ(v->best, RouteSlot::static_route);
  EXPECT_EQ(v->best_route()->next_hop, hop_a);
  EXPECT_EQ(v->entry.stamp, t.entry(1)->stamp);
  // A route stamped in the future has age 0.
  EXPECT_TRUE(t.view(1, 0)->static_fresh);
  EXPECT_FALSE(t.view(1, 2000)->best);
  EXPECT_FALSE(t.view(2, 0));
}

}  // namespace routing_table_test
}  // namespace zor::net
