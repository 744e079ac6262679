#include "mesh/route/pingwave.h"

#include <gtest/gtest.h>

#include <vector>

#include "mesh/peer_table.h"
#include "mesh/recording_shim.h"
#include "net/peer_session.h"
#include "net/relay.h"
#include "net/routing_table.h"
#include "net/udp_transport.h"
#include "rt/runtime.h"
#include "support/handshake_keys.h"
#include "support/wait.h"

namespace zor::mesh {
namespace route_pingwave_test {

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
    EXPECT_TRUE(seen.forget(1, 9));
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

// The receive side on hand-built tables: this node 1, the sender 2 at
// port 4002, the origin 9.
class PingwaveHandlerTest : public ::testing::Test {
protected:
    static constexpr uint64_t kSelf = 1, kSender = 2, kOrigin = 9;
    std::shared_ptr<rt::Runtime> rt = rt::Runtime::create(rt::RuntimeOptions{.worker_threads = 1});
    std::shared_ptr<PeerTable> peers = std::make_shared<PeerTable>(4);
    std::shared_ptr<net::RoutingTable> routes = std::make_shared<net::RoutingTable>(kSelf);
    net::DatagramSender sender{
        *net::UdpTransport::bind(rt->executor(), SocketAddr::v4({127, 0, 0, 1}, 0), 1 << 16, 1 << 16),
        std::make_shared<net::RelayTunnels>()};
    PingwaveContext ctx{std::make_shared<PingwaveState>(4),
                        ForwardingContext{peers, sender, routes, nullptr,
                                          std::make_shared<ProximityGraph>(kSelf, ProximitySettings::for_node(), 4),
                                          std::make_shared<DiscoveredNodeTable>(4), nullptr,
                                          std::make_shared<ForwardCounters>(), kSelf},
                        SendContext{peers, sender, kSelf, static_cast<uint32_t>(kSelf)}, rt->executor()};
    static net::PeerAddr at(uint16_t port) { return net::PeerAddr::udp(SocketAddr::v4({127, 0, 0, 1}, port)); }

    void add_peer(uint64_t node, const net::PeerAddr& addr) {
        auto keys = zor::testing::handshake_keys();
        peers->sessions.insert(node, SessionEntry{net::PeerSession::create(keys.first, addr, 1, false), addr,
                                                  PeerPathKind::Direct});
        peers->path_index.insert(addr, node);
    }
    void deliver(std::initializer_list<std::vector<uint8_t>> events) {
        std::vector<Bytes> v;
        for (const auto& e : events) v.push_back(Bytes::copy_from(e));
        handle_pingwave_packet(ctx, kSender, v);
    }
    static std::vector<uint8_t> wave(uint64_t origin, uint64_t seq) {
        const auto e = encode_pingwave({origin, seq});
        return {e.begin(), e.end()};
    }
    const PingwaveCounters& counters() const { return ctx.state->counters; }
    void SetUp() override { add_peer(kSender, at(4002)); }
};

TEST_F(PingwaveHandlerTest, EventsThatAreNotAFreshPingwaveAboutAnotherNodeChangeNothing) {
    routes->offer_route(kOrigin, at(4002), 3);
    std::vector<uint8_t> short_one = wave(kOrigin, 1), long_one = wave(kOrigin, 1);
    short_one.pop_back();
    long_one.push_back(0);
    deliver({short_one, long_one, wave(kSelf, 1), wave(kSender, 1)});
    EXPECT_EQ(counters().ignored.load(), 4u);
    EXPECT_EQ(routes->lookup(kOrigin), at(4002));
    // A sender without a session is ignored too.
    handle_pingwave_packet(ctx, 77, std::vector<Bytes>{Bytes::copy_from(wave(kOrigin, 1))});
    EXPECT_EQ(counters().ignored.load(), 5u);
    EXPECT_EQ(routes->lookup(kOrigin), at(4002));
}

TEST_F(PingwaveHandlerTest, ARouteOnlyThroughTheSenderGoesAndAFollowUpStarts) {
    routes->offer_route(kOrigin, at(4002), 3);
    deliver({wave(kOrigin, 5)});
    EXPECT_EQ(counters().routes_withdrawn.load(), 1u);
    EXPECT_FALSE(routes->lookup(kOrigin));
    EXPECT_EQ(counters().follow_ups_started.load(), 1u);
    // The follow-up finds no path and no peer to pass the pingwave to.
    ASSERT_TRUE(zor::testing::wait_until([&] { return ctx.state->follow_ups.load() == 0; }));
    EXPECT_EQ(counters().packets_sent.load(), 0u);
    // The same again is stale; a fresh one about an origin without a route
    // stores nothing and starts nothing.
    deliver({wave(kOrigin, 5), wave(kOrigin + 1, 1)});
    EXPECT_EQ(counters().stale.load(), 1u);
    EXPECT_EQ(counters().follow_ups_started.load(), 1u);
    EXPECT_FALSE(routes->entry(kOrigin + 1));
}

TEST_F(PingwaveHandlerTest, OnlyFreshPingwavesForgetTheirPairFirst) {
    std::vector<std::pair<uint64_t, uint64_t>> forgotten;
    ctx.state->forget_pair = [&](uint64_t s, uint64_t o) {
        forgotten.emplace_back(s, o);
        EXPECT_TRUE(routes->lookup(o)) << "the pair goes before the routes";
    };
    routes->offer_route(kOrigin, at(4002), 3);
    deliver({wave(kOrigin, 4), wave(kOrigin, 4), wave(kOrigin, 3), wave(kSelf, 9)});
    EXPECT_EQ(forgotten, (std::vector<std::pair<uint64_t, uint64_t>>{{kSender, kOrigin}}));
}

TEST_F(PingwaveHandlerTest, ADirectSessionWithTheOriginRepairsTheRoute) {
    add_peer(kOrigin, at(4009));
    routes->update(kOrigin, [&](std::optional<net::Route>& st, std::optional<net::Route>& learned) {
        learned.reset();
        st = net::Route{std::nullopt, monotonic_nanos(), at(4002), 2, true};
    });
    deliver({wave(kOrigin, 1)});
    EXPECT_EQ(counters().repaired_direct.load(), 1u);
    EXPECT_EQ(routes->lookup(kOrigin), at(4009));
    EXPECT_EQ(counters().follow_ups_started.load(), 0u);
}

// The sensing paths hear of the origin when its last route went, when its
// best route moved, or when it has neither a route nor a direct session;
// not when a worse route went or nothing changed while a route stands.
TEST_F(PingwaveHandlerTest, SensingHearsOfALostMovedOrUnreachableOrigin) {
    constexpr uint64_t kOther = 3;
    add_peer(kOther, at(4003));
    struct Case {
        const char* what;
        std::optional<std::pair<uint16_t, uint16_t>> via_sender;  // static route: port, hops
        std::optional<std::pair<uint16_t, uint16_t>> via_other;   // learned route: port, hops
        bool direct;                                              // a session with the origin
        bool reported;
    } cases[] = {
        {"last route went", std::pair<uint16_t, uint16_t>{4002, 2}, std::nullopt, false, true},
        {"last route went, direct session", std::pair<uint16_t, uint16_t>{4002, 2}, std::nullopt, true, true},
        {"best route moved", std::pair<uint16_t, uint16_t>{4002, 1}, std::pair<uint16_t, uint16_t>{4003, 3}, false,
         true},
        {"a worse route went", std::pair<uint16_t, uint16_t>{4002, 4}, std::pair<uint16_t, uint16_t>{4003, 2}, false,
         false},
        {"no route, no session", std::nullopt, std::nullopt, false, true},
        {"no route, a direct session", std::nullopt, std::nullopt, true, false},
        {"a route elsewhere stands", std::nullopt, std::pair<uint16_t, uint16_t>{4003, 2}, false, false},
    };
    uint64_t origin = 100;
    for (const Case& c : cases) {
        ++origin;
        if (c.direct) add_peer(origin, at(static_cast<uint16_t>(5000 + origin)));
        if (c.via_sender || c.via_other) {
            routes->update(origin, [&](std::optional<net::Route>& st, std::optional<net::Route>& learned) {
                if (c.via_sender) st = net::Route{std::nullopt, monotonic_nanos(), at(c.via_sender->first),
                                                  c.via_sender->second, true};
                if (c.via_other) learned = net::Route{origin, monotonic_nanos(), at(c.via_other->first),
                                                      c.via_other->second, true};
            });
        }
        std::vector<uint64_t> heard;
        ctx.state->origin_unreachable = [&](uint64_t o) { heard.push_back(o); };
        deliver({wave(origin, 1)});
        EXPECT_EQ(heard, c.reported ? std::vector<uint64_t>{origin} : std::vector<uint64_t>{}) << c.what;
    }
    ctx.state->origin_unreachable = nullptr;
    ASSERT_TRUE(zor::testing::wait_until([&] { return ctx.state->follow_ups.load() == 0; }));
}

TEST_F(PingwaveHandlerTest, NoMoreThan64FollowUpsAtOnce) {
    ctx.state->follow_ups.store(kMaxPingwaveFollowUps);
    routes->offer_route(kOrigin, at(4002), 3);
    deliver({wave(kOrigin, 1)});
    EXPECT_EQ(counters().routes_withdrawn.load(), 1u);
    EXPECT_EQ(counters().follow_ups_skipped.load(), 1u);
    EXPECT_EQ(ctx.state->follow_ups.load(), kMaxPingwaveFollowUps);
}

TEST_F(PingwaveHandlerTest, ThePingwaveGoesToEveryPeerButTheOriginTheExcludedAndTheBlocked) {
    mesh::testing::RecordingShim to_origin, to_excluded, to_blocked, to_one, to_two;
    peers->sessions.clear();
    peers->path_index.clear();
    const auto port = [](const mesh::testing::RecordingShim& s) { return net::PeerAddr::udp(s.addr()); };
    add_peer(kOrigin, port(to_origin));
    add_peer(3, port(to_excluded));
    add_peer(4, port(to_blocked));
    add_peer(5, port(to_one));
    add_peer(6, port(to_two));
    auto blocked = std::make_shared<ShardedMap<SocketAddr, uint8_t, SocketAddrHash>>(4);
    blocked->insert(to_blocked.addr(), 1);
    ctx.forwarding.blocked = blocked;

    const uint64_t first_seq = ctx.state->counter.load();
    rt->block_on(send_pingwave(ctx, kOrigin, 3));
    EXPECT_EQ(counters().packets_sent.load(), 2u);
    EXPECT_EQ(ctx.state->counter.load(), first_seq + 1);  // one sequence for the whole task
    EXPECT_TRUE(to_one.next());
    EXPECT_TRUE(to_two.next());
    EXPECT_FALSE(to_origin.holds_one());
    EXPECT_FALSE(to_excluded.holds_one());
    EXPECT_FALSE(to_blocked.holds_one());
    // Within the second the pair is held back; another excluded peer is
    // another pair.
    rt->block_on(send_pingwave(ctx, kOrigin, 3));
    EXPECT_EQ(counters().packets_sent.load(), 2u);
    rt->block_on(send_pingwave(ctx, kOrigin, std::nullopt));
    EXPECT_EQ(counters().packets_sent.load(), 5u);  // 3, 5 and 6 now
    // Nobody to send to: no sequence taken.
    peers->sessions.clear();
    const uint64_t before = ctx.state->counter.load();
    rt->block_on(send_pingwave(ctx, 42, std::nullopt));
    EXPECT_EQ(ctx.state->counter.load(), before);
}

}  // namespace route_pingwave_test
}  // namespace zor::mesh
