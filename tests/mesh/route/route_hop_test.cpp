#include "mesh/route/route_hop.h"

#include <blake2.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "net/hop_window.h"

namespace zor::mesh {
namespace route_route_hop_test {

using net::HopReplayWindow;
using net::HopWindowVerdict;

SubnetId sub(std::initializer_list<uint8_t> levels) {
    std::vector<uint8_t> v(levels);
    return SubnetId::from_levels(v);
}

TEST(HopReplayWindow, AcceptsEachCounterOnceWithin128BelowTheHighest) {
    HopReplayWindow w;
    EXPECT_EQ(w.accept(1000), HopWindowVerdict::accepted);  // starts the window
    EXPECT_EQ(w.accept(1000), HopWindowVerdict::replayed);  // equal to the highest
    EXPECT_EQ(w.accept(1000 - 128), HopWindowVerdict::accepted);
    EXPECT_EQ(w.accept(1000 - 128), HopWindowVerdict::replayed);
    EXPECT_EQ(w.accept(1000 - 129), HopWindowVerdict::replayed);  // beyond the window
    EXPECT_EQ(w.accept(1000 - 1), HopWindowVerdict::accepted);
    // Out of order above the highest, then the ones skipped.
    EXPECT_EQ(w.accept(1003), HopWindowVerdict::accepted);
    EXPECT_EQ(w.accept(1001), HopWindowVerdict::accepted);
    EXPECT_EQ(w.accept(1002), HopWindowVerdict::accepted);
    EXPECT_EQ(w.accept(1000), HopWindowVerdict::replayed);  // the old highest stayed marked
    EXPECT_EQ(w.accept(999), HopWindowVerdict::replayed);
}

TEST(HopReplayWindow, MarksSurviveShiftsAcrossTheWordBoundary) {
    for (const uint64_t shift : {1, 62, 63, 64, 65, 100, 126}) {
        HopReplayWindow w;
        ASSERT_EQ(w.accept(500), HopWindowVerdict::accepted);
        ASSERT_EQ(w.accept(499), HopWindowVerdict::accepted);
        ASSERT_EQ(w.accept(500 + shift), HopWindowVerdict::accepted);
        EXPECT_EQ(w.accept(500), HopWindowVerdict::replayed) << shift;
        EXPECT_EQ(w.accept(499), HopWindowVerdict::replayed) << shift;
        EXPECT_EQ(w.accept(498), HopWindowVerdict::accepted) << shift;  // never seen, still inside
        EXPECT_EQ(w.accept(498), HopWindowVerdict::replayed) << shift;
    }
    // A shift of exactly 128 leaves only the old highest: the counter one
    // above it, never seen, is accepted.
    HopReplayWindow w;
    ASSERT_EQ(w.accept(10), HopWindowVerdict::accepted);
    ASSERT_EQ(w.accept(138), HopWindowVerdict::accepted);
    EXPECT_EQ(w.accept(11), HopWindowVerdict::accepted);
    EXPECT_EQ(w.accept(10), HopWindowVerdict::replayed);
}

TEST(HopReplayWindow, ABusyWindowRefusesInsteadOfWaiting) {
    HopReplayWindow w;
    ASSERT_TRUE(w.hold_for_testing());
    EXPECT_EQ(w.accept(1), HopWindowVerdict::busy);
    w.free_for_testing();
    EXPECT_EQ(w.accept(1), HopWindowVerdict::accepted);  // the busy attempt changed nothing
}

// The tag computed straight with libb2 over the concatenated input.
HopTag reference_tag(const std::array<uint8_t, 32>& key, uint64_t sid, uint64_t counter,
                     const std::array<uint8_t, 18>& header, const std::vector<uint8_t>& payload) {
    std::vector<uint8_t> in;
    const std::string domain = "zor.subnet.route-hop.v1";
    in.insert(in.end(), domain.begin(), domain.end());
    for (int i = 0; i < 8; ++i) in.push_back(static_cast<uint8_t>(sid >> (8 * i)));
    for (int i = 0; i < 8; ++i) in.push_back(static_cast<uint8_t>(counter >> (8 * i)));
    in.insert(in.end(), header.begin(), header.end());
    in.insert(in.end(), payload.begin(), payload.end());
    std::array<uint8_t, 32> full{};
    blake2s(full.data(), in.data(), key.data(), 32, in.size(), 32);
    HopTag t{};
    std::memcpy(t.data(), full.data(), 16);
    return t;
}

TEST(HopPacket, WrittenPacketCarriesTheLayoutAndTheKeyedTag) {
    std::array<uint8_t, 32> key{};
    for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i * 7 + 1);
    const streams::RoutingHeader rh{5, 2, 0x03, 9, 0xA1B2C3D4, 0x1122334455667788};
    const std::vector<uint8_t> payload(100, 0x5A);
    std::vector<uint8_t> out(payload.size() + kHopOverhead);
    ASSERT_EQ(write_hop_packet(out, 0xDEAD, 42, rh, payload, key), payload.size() + 52);
    EXPECT_EQ(out[0], 'H');
    EXPECT_EQ(out[1], 'R');
    const auto parsed = parse_hop_packet(out);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->session_id, 0xDEADu);
    EXPECT_EQ(parsed->counter, 42u);
    EXPECT_EQ(parsed->routing, rh);
    EXPECT_EQ(std::vector<uint8_t>(parsed->payload.begin(), parsed->payload.end()), payload);
    const HopTag expect = reference_tag(key, 0xDEAD, 42, streams::encode_routing_header(rh), payload);
    EXPECT_TRUE(std::equal(expect.begin(), expect.end(), parsed->tag.begin()));

    // Too short, wrong marks, and an over-long payload.
    EXPECT_FALSE(parse_hop_packet(std::span<const uint8_t>(out).first(51)));
    auto bad = out;
    bad[18] = 'X';
    EXPECT_FALSE(parse_hop_packet(bad));
    std::vector<uint8_t> big(kMaxHopPayload + 1), sink(kHopScratchLen + 64);
    EXPECT_EQ(write_hop_packet(sink, 1, 1, rh, big, key), 0u);
    big.pop_back();
    EXPECT_EQ(write_hop_packet(sink, 1, 1, rh, big, key), kHopScratchLen);
}

TEST(SubnetWalk, ParentAndCommonAncestor) {
    EXPECT_EQ(subnet_parent(sub({10, 1})), sub({10}));
    EXPECT_EQ(subnet_parent(sub({10})), SubnetId::global());
    EXPECT_EQ(subnet_parent(SubnetId::global()), SubnetId::global());
    EXPECT_EQ(common_ancestor(sub({10, 1}), sub({10, 2})), sub({10}));
    EXPECT_EQ(common_ancestor(sub({10, 1, 3}), sub({10, 1})), sub({10, 1}));
    EXPECT_EQ(common_ancestor(sub({10, 1}), sub({11, 1})), SubnetId::global());
    EXPECT_EQ(common_ancestor(SubnetId::global(), sub({11, 1})), SubnetId::global());
}

// Credentials that all pass: authority A5.., epoch 7, floor 3, one hundred
// seconds left, bit 0 set; ingress in 10.1, egress in 10.2.
struct HopSetup {
    static constexpr uint64_t kNow = 1'800'000'000;
    AuthorityKey authority{};
    RouteHopPolicy policy;
    SubnetCredential ingress, egress, own;

    void init() {
        authority.fill(0xA5);
        policy.authority = authority;
        policy.topology_epoch = 7;
        policy.revocation_floor = 3;
        policy.expiry_secs = kNow + 100;
        for (SubnetCredential* c : {&ingress, &egress, &own}) {
            c->authority = authority;
            c->topology_epoch = 7;
            c->revocation_floor = 3;
            c->expiry_secs = kNow + 100;
            c->flags = 1;
        }
        ingress.subnet = sub({10, 1});
        egress.subnet = sub({10, 2});
    }
    std::optional<HopRefusal> admits() const { return policy.admits(ingress, egress, own, 7, 3, kNow); }
};

class RouteHopPolicyTest : public ::testing::Test, public HopSetup {
protected:
    void SetUp() override { init(); }
};

TEST_F(RouteHopPolicyTest, TransitIsGrantedFromTheCommonAncestorUpward) {
    struct Case {
        const char* what;
        std::vector<RouteHopPolicyEntry> entries;
        std::optional<HopRefusal> expect;
    };
    const std::vector<Case> cases = {
        {"transit at the common ancestor 10", {{sub({10}), kAllowsTransit}}, std::nullopt},
        {"transit at the root", {{SubnetId::global(), kAllowsTransit}}, std::nullopt},
        {"transit only below the ancestor", {{sub({10, 1}), kAllowsTransit}}, HopRefusal::no_transit},
        {"export without transit", {{sub({10}), kAllowsExport}}, HopRefusal::no_transit},
        {"no entries", {}, HopRefusal::no_transit},
    };
    for (const auto& c : cases) {
        policy.entries = c.entries;
        EXPECT_EQ(admits(), c.expect) << c.what;
    }
}

TEST_F(RouteHopPolicyTest, BoundSubnetsOnTheWalkNeedExport) {
    own.bound = {sub({10, 1})};
    policy.entries = {};
    EXPECT_EQ(admits(), HopRefusal::no_export);  // no entries, a bound subnet on the walk
    policy.entries = {{sub({10, 1}), kAllowsExport}};
    EXPECT_EQ(admits(), std::nullopt);  // met a bound subnet, all passed: no transit needed
    policy.entries = {{sub({10, 1}), kAllowsTransit}};
    EXPECT_EQ(admits(), HopRefusal::no_export);
    // The common ancestor itself is not on the walk.
    own.bound = {sub({10})};
    policy.entries = {};
    EXPECT_EQ(admits(), HopRefusal::no_transit);
}

TEST_F(RouteHopPolicyTest, StaleCredentialsAndHopsThatMayNotCarryAreRefusedInOrder) {
    policy.entries = {{sub({10}), kAllowsTransit}};
    ASSERT_EQ(admits(), std::nullopt);
    struct Case {
        const char* what;
        std::function<void(HopSetup&)> change;
        HopRefusal expect;
    };
    const std::vector<Case> cases = {
        {"ingress expired one second ago", [](auto& t) { t.ingress.expiry_secs = kNow - 1; }, HopRefusal::stale},
        {"ingress expires now", [](auto& t) { t.ingress.expiry_secs = kNow; }, HopRefusal::stale},
        {"egress floor behind", [](auto& t) { t.egress.revocation_floor = 2; }, HopRefusal::stale},
        {"own epoch behind", [](auto& t) { t.own.topology_epoch = 6; }, HopRefusal::stale},
        {"own from another authority", [](auto& t) { t.own.authority[0] ^= 1; }, HopRefusal::stale},
        {"policy expired", [](auto& t) { t.policy.expiry_secs = kNow; }, HopRefusal::stale},
        {"ingress may not carry", [](auto& t) { t.ingress.flags = 0; }, HopRefusal::cannot_carry},
        {"egress may not carry", [](auto& t) { t.egress.flags = 2; }, HopRefusal::cannot_carry},
        {"ingress stale before egress may not carry",
         [](auto& t) {
             t.ingress.topology_epoch = 1;
             t.egress.flags = 0;
         },
         HopRefusal::stale},
    };
    for (const auto& c : cases) {
        HopSetup copy;
        copy.init();
        copy.policy.entries = policy.entries;
        c.change(copy);
        EXPECT_EQ(copy.admits(), c.expect) << c.what;
    }
    // A policy without entries ignores its own epoch, floor and expiry.
    policy.entries = {};
    policy.expiry_secs = 0;
    own.bound = {sub({10, 1})};
    EXPECT_EQ(admits(), HopRefusal::no_export);
}

}  // namespace route_route_hop_test
}  // namespace zor::mesh
