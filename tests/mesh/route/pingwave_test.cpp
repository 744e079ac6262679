#include "mesh/route/pingwave.h"

#include <gtest/gtest.h>

#include <vector>

#include "net/routing_table.h"

namespace zor::mesh {
namespace {

constexpr uint64_t kSec = 1'000'000'000;

TEST(PingwaveEvent, SixteenBytesLittleEndianAndNothingElse) {
    const auto bytes = encode_pingwave({0x0102030405060708, 9});
    const std::array<uint8_t, 16> expect{8, 7, 6, 5, 4, 3, 2, 1, 9, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(bytes, expect);
    const auto back = parse_pingwave(bytes);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->origin, 0x0102030405060708u);
    EXPECT_EQ(back->sequence, 9u);
    std::vector<uint8_t> v(bytes.begin(), bytes.end());
    v.pop_back();
    EXPECT_FALSE(parse_pingwave(v));
    v.push_back(0);
    v.push_back(0);
    EXPECT_FALSE(parse_pingwave(v));
}

TEST(PingwaveSeen, FreshnessIsPerSenderAndOrigin) {
    PingwaveSeen seen(4);
    EXPECT_TRUE(seen.observe(1, 9, 5));
    EXPECT_FALSE(seen.observe(1, 9, 5));  // the same again
    EXPECT_FALSE(seen.observe(1, 9, 4));  // lower after higher
    EXPECT_TRUE(seen.observe(2, 9, 5));   // another sender numbers its own
    EXPECT_TRUE(seen.observe(1, 9, 6));
    EXPECT_EQ(seen.sequence(1, 9), 6u);
    EXPECT_TRUE(seen.forget_pair(1, 9));
    EXPECT_TRUE(seen.observe(1, 9, 1));  // a forgotten pair starts again
}

TEST(PingwaveSeen, At8193PairsTheTableKeepsThe6144MostRecentlyTouched) {
    PingwaveSeen seen(8);
    // Pair 0 is touched again last, so its stamp is the newest of all.
    for (uint64_t i = 0; i < 8192; ++i) ASSERT_TRUE(seen.observe(i, 1, 1));
    EXPECT_EQ(seen.size(), 8192u);
    EXPECT_FALSE(seen.observe(0, 1, 1));  // stale, but its stamp is renewed
    EXPECT_EQ(seen.size(), 8192u);
    EXPECT_TRUE(seen.observe(8192, 1, 1));  // the 8,193rd pair: cut
    EXPECT_EQ(seen.size(), 6144u);
    EXPECT_TRUE(seen.sequence(0, 1));      // renewed: kept
    EXPECT_TRUE(seen.sequence(8192, 1));   // newest: kept
    EXPECT_FALSE(seen.sequence(1, 1));     // oldest untouched: gone
    EXPECT_FALSE(seen.sequence(2049, 1));  // stamps 1..2049 go (2,049 of them)
    EXPECT_TRUE(seen.sequence(2050, 1));
}

TEST(PingwaveSent, OnePerPairPerWholeSecond) {
    PingwaveSent sent(4);
    const uint64_t t0 = 100 * kSec;
    EXPECT_TRUE(sent.admit(7, std::nullopt, t0));
    EXPECT_FALSE(sent.admit(7, std::nullopt, t0 + kSec - 1));
    EXPECT_TRUE(sent.admit(7, 3, t0 + 1));  // another excluded peer: another pair
    EXPECT_TRUE(sent.admit(7, 4, t0 + 1));
    EXPECT_TRUE(sent.admit(7, std::nullopt, t0 + kSec));
    EXPECT_FALSE(sent.admit(7, std::nullopt, t0));  // a stored instant after now holds it back
}

TEST(PingwaveSent, PastTheCeilingStaleEntriesArePurged) {
    PingwaveSent sent(8);
    const uint64_t t0 = 100 * kSec;
    for (uint64_t origin = 0; origin < 1025; ++origin) ASSERT_TRUE(sent.admit(origin, std::nullopt, t0));
    EXPECT_EQ(sent.size(), 1025u);  // nothing a second old yet
    EXPECT_TRUE(sent.admit(5000, std::nullopt, t0 + kSec));
    EXPECT_EQ(sent.size(), 1u);
}

TEST(RoutingTableWithdrawThrough, RemovesRoutesThroughTheSenderAndReportsWhatRemains) {
    net::RoutingTable routes(1);
    const auto via_b = net::PeerAddr::udp(SocketAddr::v4({127, 0, 0, 1}, 4002));
    const auto via_d = net::PeerAddr::udp(SocketAddr::v4({127, 0, 0, 1}, 4004));
    const uint64_t t = 50 * kSec;
    routes.offer_route(9, via_b, 3, t);
    routes.learn_route(9, via_d, 9, t);

    auto w = routes.withdraw_through(9, via_d, t);
    EXPECT_TRUE(w.removed);
    EXPECT_EQ(w.best_before, via_d);  // the learned route with fewer hops
    EXPECT_EQ(w.best_after, via_b);
    EXPECT_TRUE(w.remaining);

    w = routes.withdraw_through(9, via_b, t);
    EXPECT_TRUE(w.removed);
    EXPECT_FALSE(w.remaining);
    EXPECT_FALSE(routes.entry(9));  // no route left: no entry
    EXPECT_EQ(routes.route_count(), 0);

    w = routes.withdraw_through(9, via_b, t);  // nothing to withdraw
    EXPECT_FALSE(w.removed);
    EXPECT_FALSE(w.best_before);
}

}  // namespace
}  // namespace zor::mesh
