// Routing a call by service name: the pick among candidates by policy, the
// caller-side capability gate over the advertisers' visibility lists, and
// the lookup, health filter, ordering and organisation filter in front of
// the pick.
#include "rpc/client/service_routing.h"

#include "base/endian.h"
#include "base/hash.h"

#include <gtest/gtest.h>

#include <map>

namespace zor::rpc {
namespace client_service_routing_test {

std::uint64_t xxh3_of(std::uint64_t v) {
    std::uint8_t le[8];
    store_le(le, v);
    return xxh3_64(std::span<const std::uint8_t>(le, 8));
}

const auto kNoLatency = [](std::uint64_t) -> std::optional<std::uint64_t> { return std::nullopt; };

TEST(PickTarget, PoliciesChooseAsDocumented) {
    const std::vector<std::uint64_t> c = {10, 20, 30};
    RoutingCounter counter{0};
    std::vector<std::uint64_t> rr;
    for (int i = 0; i < 4; ++i) rr.push_back(pick_target(c, {}, counter, kNoLatency));
    EXPECT_EQ(rr, (std::vector<std::uint64_t>{10, 20, 30, 10}));
    // Random takes the same counter: value 4 now.
    EXPECT_EQ(pick_target(c, {RoutingPolicy::Kind::Random}, counter, kNoLatency), c[xxh3_of(4) % 3]);
    EXPECT_EQ(counter.load(), 5u);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(pick_target(c, RoutingPolicy::key_hash(99), counter, kNoLatency), c[xxh3_of(99) % 3]);
    EXPECT_EQ(counter.load(), 5u);  // KeyHash leaves it alone

    const std::map<std::uint64_t, std::uint64_t> lat = {{20, 500}, {30, 500}};
    auto latency = [&](std::uint64_t n) -> std::optional<std::uint64_t> {
        auto it = lat.find(n);
        return it == lat.end() ? std::nullopt : std::optional(it->second);
    };
    EXPECT_EQ(pick_target(c, {RoutingPolicy::Kind::Nearest}, counter, latency), 20u);  // equal costs: earliest
    EXPECT_EQ(pick_target(c, {RoutingPolicy::Kind::Nearest}, counter, kNoLatency), 10u);
    EXPECT_EQ(pick_target(std::vector<std::uint64_t>{7}, RoutingPolicy::key_hash(1), counter, kNoLatency), 7u);
}

std::string subnet_tag(std::uint8_t fill) { return "subnet:" + std::string(32, static_cast<char>('0' + fill)); }

TEST(CapabilityGate, VisibilityListsAndLocalMemberships) {
    constexpr std::uint64_t kLocal = 1;
    std::array<std::uint8_t, 16> subnet_a{};
    subnet_a.fill(0x22);
    std::array<std::uint8_t, 32> group_g{};
    group_g.fill(0xAB);
    std::map<std::uint64_t, std::vector<AdvertisedRecord>> fold;
    fold[kLocal] = {{{subnet_tag(2), subnet_tag(2), "group:" + std::string(64, 'a') + "", "subnet:" + std::string(31, '3'),
                      "subnet:" + std::string(31, '4') + "g"},
                     {},
                     {},
                     {}}};
    fold[10] = {{{"zrpc:echo"}, {}, {}, {}}};                              // open
    fold[11] = {{{"zrpc:echo"}, {99}, {}, {}}};                            // other nodes only
    fold[12] = {{{"zrpc:echo"}, {}, {subnet_a}, {}}};                      // our one subnet
    fold[13] = {{{"zrpc:echo"}, {}, {}, {group_g}}};                       // group aa.. is not ab..
    fold[14] = {{{"zrpc:echo"}, {}, {}, {}}, {{"other"}, {kLocal}, {}, {}}};  // lists joined over records
    fold[15] = {{{"zrpc:other"}, {}, {}, {}}};                             // does not advertise
    auto records = [&](std::uint64_t n) {
        auto it = fold.find(n);
        return it == fold.end() ? std::vector<AdvertisedRecord>{} : it->second;
    };
    const std::vector<std::uint64_t> c = {10, 11, 12, 13, 14, 15, 16};
    EXPECT_EQ(caller_capability_gate(records, c, "zrpc:echo", kLocal),
              (std::vector<std::uint8_t>{1, 0, 1, 0, 1, 0, 0}));

    // Two different subnet tags: no subnet matches.
    fold[kLocal][0].tags.push_back(subnet_tag(3));
    EXPECT_EQ(caller_capability_gate(records, std::vector<std::uint64_t>{12}, "zrpc:echo", kLocal),
              std::vector<std::uint8_t>{0});
    // A group tag that matches.
    fold[kLocal][0].tags.push_back("group:" + std::string(64, 'b'));
    fold[13][0].allowed_groups[0].fill(0xBB);
    EXPECT_EQ(caller_capability_gate(records, std::vector<std::uint64_t>{13}, "zrpc:echo", kLocal),
              std::vector<std::uint8_t>{1});
}

struct FakeView : ServiceRoutingView {
    std::vector<std::uint64_t> advertisers;
    std::map<std::uint64_t, identity::EntityId> pinned;
    std::map<std::uint8_t, std::uint8_t> health;  // entity's first byte -> state
    std::map<std::uint64_t, std::vector<AdvertisedRecord>> fold;
    RoutingCounter counter{0};

    std::vector<std::uint64_t> find_service_nodes(std::string_view) override { return advertisers; }
    std::optional<identity::EntityId> pinned_entity(std::uint64_t n) override {
        auto it = pinned.find(n);
        return it == pinned.end() ? std::nullopt : std::optional(it->second);
    }
    std::optional<std::uint8_t> health_of(const identity::EntityId& e) override {
        auto it = health.find(e.bytes[0]);
        return it == health.end() ? std::nullopt : std::optional(it->second);
    }
    std::optional<std::uint64_t> latency_us(const identity::EntityId&) override { return std::nullopt; }
    std::vector<AdvertisedRecord> records_of(std::uint64_t n) override {
        auto it = fold.find(n);
        return it == fold.end() ? std::vector<AdvertisedRecord>{} : it->second;
    }
    std::uint64_t local_node_id() override { return 1; }
    RoutingCounter& routing_counter() override { return counter; }

    void pin(std::uint64_t node, std::uint8_t id_byte, std::optional<std::uint8_t> state) {
        identity::EntityId e;
        e.bytes.fill(id_byte);
        pinned[node] = e;
        if (state) health[id_byte] = *state;
    }
};

TEST(RouteService, LookupHealthOrderGateAndPick) {
    FakeView v;
    RoutedCallOptions opts;
    auto none = route_service(v, "echo", opts);
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error().display(),
              "no route to target 0x0: no nodes advertise `zrpc:echo` (have any servers for this service called "
              "serve_rpc + announce_capabilities?)");

    v.advertisers = {30, 10, 20};
    for (auto n : v.advertisers) v.fold[n] = {{{"zrpc:echo"}, {}, {}, {}}};
    v.pin(10, 0xA, 2);             // unhealthy
    v.pin(20, 0xB, 1);             // usable
    v.pin(30, 0xC, std::nullopt);  // no proximity record: stays
    std::vector<std::uint64_t> picks;
    for (int i = 0; i < 3; ++i) picks.push_back(*route_service(v, "echo", opts));
    EXPECT_EQ(picks, (std::vector<std::uint64_t>{20, 30, 20}));  // ascending, round robin

    opts.skip_unhealthy = false;
    EXPECT_EQ(*route_service(v, "echo", opts), 10u);  // counter 3 over {10, 20, 30}: the unhealthy one stays eligible
    opts.skip_unhealthy = true;

    v.health[0xB] = 5;
    v.health[0xC] = 2;
    auto sick = route_service(v, "echo", opts);
    ASSERT_FALSE(sick.has_value());
    EXPECT_EQ(sick.error().display(),
              "no route to target 0x0: every node advertising `zrpc:echo` is marked unhealthy by the local "
              "proximity graph");

    v.health.clear();
    for (auto n : v.advertisers) v.fold[n][0].allowed_nodes = {99};
    auto denied = route_service(v, "echo", opts);
    ASSERT_FALSE(denied.has_value());
    EXPECT_EQ(denied.error().display(), "capability denied: target 0xa does not authorize zrpc:echo");

    // With an intent the gate is not consulted: the pinned provider is used.
    std::array<std::uint8_t, 32> seed{};
    auto intent = std::make_shared<OrgProofIntent>(OrgProofIntent{.signer = identity::EntityKeypair::from_seed(seed)});
    intent->provider_entity = v.pinned[30];
    opts.call.org_intent = intent;
    EXPECT_EQ(*route_service(v, "echo", opts), 30u);
    intent->provider_entity.bytes.fill(0xEE);
    auto unbound = route_service(v, "echo", opts);
    ASSERT_FALSE(unbound.has_value());
    EXPECT_EQ(unbound.error().text,
              "org admission: no advertising candidate for `zrpc:echo` matches the proof's bound provider");
}

}  // namespace client_service_routing_test
}  // namespace zor::rpc
