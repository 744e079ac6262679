#include "identity/subnet_grant.h"

#include <gtest/gtest.h>

#include <blake2.h>

#include <functional>
#include <map>
#include <optional>
#include <tuple>

#include "identity/entity.h"
#include "identity/test_keys.h"

namespace zor::identity {
namespace subnet_grant_test {

using testing::keypair_n;

constexpr std::uint64_t kNow = 1'800'000'000;
constexpr std::uint32_t kEpoch = 7;

SubnetId id4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
    return SubnetId{std::uint32_t{a} << 24 | std::uint32_t{b} << 16 | std::uint32_t{c} << 8 | d};
}

// Floors set by (subnet) for one authority and epoch; the effective floor is
// the highest over the subnet's ancestor walk, computed here independently.
struct FakeFloors final : SubnetFloorView {
    std::map<std::uint32_t, std::uint32_t> floors;
    std::uint64_t revision = 0;
    std::uint32_t effective_floor(const SubnetAuthorityId&, std::uint32_t, SubnetId subnet) const override {
        std::uint32_t best = 0;
        for (const auto& [at, f] : floors) {
            const SubnetId holder{at};
            if (holder.contains(subnet)) best = std::max(best, f);
        }
        return best;
    }
    std::uint64_t floor_revision(const SubnetAuthorityId&) const override { return revision; }
};

struct Authority {
    EntityKeypair root = keypair_n(1);
    EntityKeypair delegate = keypair_n(2);
    EntityKeypair subject = keypair_n(3);
    SubnetAuthorityConfig config;

    Authority() {
        config.authority.fill(0xA1);
        config.roots = {keypair_n(9).entity_id().bytes, root.entity_id().bytes};
        config.maximum_grant_lifetime_secs = 86'400;
    }

    SubnetGrant grant(const EntityKeypair& signer) const {
        SubnetGrant g;
        g.authority = config.authority;
        g.subnet = id4(5, 7, 0, 0);
        g.topology_epoch = kEpoch;
        g.issuer = signer.entity_id().bytes;
        g.subject = subject.entity_id().bytes;
        g.rights = 3;
        g.generation = 4;
        g.not_before = kNow - 100;
        g.not_after = kNow + 3'600;
        g.opaque = 0x1122334455667788;
        return g;
    }
    SubnetIssuerGrant issuer_grant() const {
        SubnetIssuerGrant i;
        i.authority = config.authority;
        i.subnet = id4(5, 0, 0, 0);
        i.topology_epoch = kEpoch;
        i.delegate = delegate.entity_id().bytes;
        i.rights = 7;
        i.generation = 4;
        i.not_before = kNow - 1'000;
        i.not_after = kNow + 10'000;
        return i;
    }
};

void sign(SubnetGrant& g, const EntityKeypair& k) { g.signature = k.sign(g.signed_message()); }
void sign(SubnetIssuerGrant& i, const EntityKeypair& k) { i.signature = k.sign(i.signed_message()); }

TEST(SubnetGrant, LayoutsAndSignedMessages) {
    Authority a;
    SubnetGrant g = a.grant(a.root);
    sign(g, a.root);
    const auto wire = g.encode();
    EXPECT_EQ(wire[0], 1);
    EXPECT_EQ(wire[33], 0x00);  // subnet LE: 0x05070000
    EXPECT_EQ(wire[35], 0x07);
    EXPECT_EQ(wire[36], 0x05);
    EXPECT_EQ(wire[105], 3);
    EXPECT_EQ(wire[126], 0x88);
    EXPECT_EQ(g.signed_message().size(), 153u);
    EXPECT_EQ(SubnetIssuerGrant{}.signed_message().size(), 120u);
    EXPECT_EQ(SubnetPresentation{}.signed_message().size(), 200u);
    EXPECT_EQ(SubnetGrant::decode(wire), g);
    EXPECT_TRUE(g.verify_signature());
}

TEST(SubnetCredentialSet, EncodingDecodingAndId) {
    Authority a;
    SubnetCredentialSet direct{std::nullopt, a.grant(a.root)};
    sign(direct.grant, a.root);
    const auto bytes = direct.encode();
    ASSERT_EQ(bytes.size(), 199u);
    EXPECT_EQ(SubnetCredentialSet::decode(bytes).value(), direct);

    SubnetCredentialSet chained{a.issuer_grant(), a.grant(a.delegate)};
    const auto chained_bytes = chained.encode();
    ASSERT_EQ(chained_bytes.size(), 357u);
    EXPECT_EQ(chained_bytes[0], 2);
    EXPECT_EQ(SubnetCredentialSet::decode(chained_bytes).value(), chained);

    // The id is keyed BLAKE2s-256 of the canonical form.
    std::array<std::uint8_t, 32> want{};
    const char key[] = "acs.bwxpln.afoxzue.d4";
    ASSERT_EQ(blake2s(want.data(), bytes.data(), key, want.size(), bytes.size(), 21), 0);
    EXPECT_EQ(direct.id(), want);
    for (std::size_t at : {std::size_t{0} + 1, std::size_t{150}, bytes.size() - 1}) {
        auto changed = bytes;
        changed[at] ^= 1;
        EXPECT_NE(subnet_credential_set_id(changed), want) << at;
    }

    struct Case {
        const char* what;
        std::vector<std::uint8_t> bytes;
        SubnetErrorKind want;
    };
    auto with = [&](std::size_t at, std::uint8_t v) {
        auto b = bytes;
        b[at] = v;
        return b;
    };
    auto longer = bytes;
    longer.push_back(0);
    auto swapped = bytes;
    std::copy(bytes.begin() + 111, bytes.begin() + 119, swapped.begin() + 119);  // not_after = not_before
    const Case cases[] = {
        {"empty", {}, SubnetErrorKind::InvalidFormat},
        {"200 bytes", longer, SubnetErrorKind::InvalidFormat},
        {"tag 3", with(0, 3), SubnetErrorKind::InvalidFormat},
        {"tag 2 at 199 bytes", with(0, 2), SubnetErrorKind::InvalidFormat},
        {"version 2", with(1, 2), SubnetErrorKind::InvalidFormat},
        {"rights 0", with(1 + 105, 0), SubnetErrorKind::InvalidRights},
        {"rights 8", with(1 + 105, 8), SubnetErrorKind::InvalidRights},
        {"empty window", swapped, SubnetErrorKind::InvalidValidityWindow},
    };
    for (const Case& c : cases) {
        auto r = SubnetCredentialSet::decode(c.bytes);
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(r.error(), c.want) << c.what;
    }
}

// Each case changes a valid direct or chained set (re-signed unless the case
// breaks the signature) and expects the verification's first refusal.
TEST(SubnetCredentialSet, VerifyRefusalsInOrder) {
    struct Case {
        const char* what;
        bool chained;
        std::function<void(Authority&, SubnetCredentialSet&, FakeFloors&, std::uint64_t& now)> change;
        std::optional<SubnetErrorKind> want;
    };
    using K = SubnetErrorKind;
    const Case cases[] = {
        {"direct valid", false, [](auto&, auto&, auto&, auto&) {}, std::nullopt},
        {"chained valid", true, [](auto&, auto&, auto&, auto&) {}, std::nullopt},
        {"other authority", false, [](auto&, auto& s, auto&, auto&) { s.grant.authority[0] ^= 1; }, K::WrongAuthority},
        {"no roots", false, [](auto& a, auto&, auto&, auto&) { a.config.roots.clear(); }, K::UnknownAuthority},
        {"other subject", false, [](auto&, auto& s, auto&, auto&) { s.grant.subject[0] ^= 1; }, K::WrongSubject},
        {"other epoch", false, [](auto&, auto& s, auto&, auto&) { s.grant.topology_epoch = 8; }, K::WrongTopologyEpoch},
        {"direct non-root issuer", false,
         [](auto& a, auto& s, auto&, auto&) { s.grant.issuer = a.delegate.entity_id().bytes; }, K::IssuerNotAuthorized},
        {"flipped grant signature", false, [](auto&, auto& s, auto&, auto&) { s.grant.signature[5] ^= 1; },
         K::InvalidSignature},
        {"31 days", false, [](auto&, auto& s, auto&, auto&) { s.grant.not_after = s.grant.not_before + 2'592'001; },
         K::LifetimeTooWide},
        {"above the configured maximum", false,
         [](auto&, auto& s, auto&, auto&) { s.grant.not_after = s.grant.not_before + 86'401; }, K::LifetimeTooWide},
        {"59 s past not_after", false, [](auto&, auto& s, auto&, auto& now) { now = s.grant.not_after + 59; },
         std::nullopt},
        {"60 s past not_after", false, [](auto&, auto& s, auto&, auto& now) { now = s.grant.not_after + 60; },
         K::Expired},
        {"61 s before not_before", false, [](auto&, auto& s, auto&, auto& now) { now = s.grant.not_before - 61; },
         K::NotYetValid},
        {"floor 5 on an ancestor", false, [](auto&, auto&, auto& f, auto&) { f.floors[0x05000000] = 5; }, K::Revoked},
        {"floor 4 passes generation 4", false, [](auto&, auto&, auto& f, auto&) { f.floors[0] = 4; }, std::nullopt},
        {"issuer grant of another epoch", true, [](auto&, auto& s, auto&, auto&) { s.issuer->topology_epoch = 1; },
         K::WrongTopologyEpoch},
        {"issuer grant signed by no root", true,
         [](auto&, auto& s, auto&, auto&) { s.issuer->signature[0] ^= 1; }, K::IssuerNotAuthorized},
        {"issuer window over 30 days", true,
         [](auto&, auto& s, auto&, auto&) { s.issuer->not_after = s.issuer->not_before + 2'592'001; },
         K::IssuerNotAuthorized},
        {"grant not by the delegate", true,
         [](auto& a, auto& s, auto&, auto&) { s.grant.issuer = a.root.entity_id().bytes; }, K::IssuerNotAuthorized},
        {"scope outside the issuer's", true, [](auto&, auto& s, auto&, auto&) { s.grant.subnet = id4(6, 1, 0, 0); },
         K::ScopeNotAncestor},
        {"root issuer scope", true,
         [](auto&, auto& s, auto&, auto&) {
             s.issuer->subnet = SubnetId{};
             s.grant.subnet = id4(6, 1, 0, 0);
         },
         std::nullopt},
        {"rights 3 under 1", true, [](auto&, auto& s, auto&, auto&) { s.issuer->rights = 1; },
         K::IssuerAttenuationBroadened},
        {"grant starts a second early", true,
         [](auto&, auto& s, auto&, auto&) { s.grant.not_before = s.issuer->not_before - 1; },
         K::IssuerAttenuationBroadened},
        {"issuer grant expired", true,
         [](auto&, auto& s, auto&, auto& now) {
             s.issuer->not_after = kNow - 60;
             s.grant.not_after = kNow - 61;
             s.grant.not_before = kNow - 200;
             now = kNow;
         },
         K::Expired},
        {"issuer generation under its floor", true,
         [](auto&, auto& s, auto& f, auto&) {
             f.floors[0x05000000] = 5;
             s.grant.generation = 9;
         },
         K::Revoked},
    };
    for (const Case& c : cases) {
        Authority a;
        FakeFloors floors;
        floors.revision = 3;
        std::uint64_t now = kNow;
        SubnetCredentialSet set{std::nullopt, a.grant(c.chained ? a.delegate : a.root)};
        if (c.chained) set.issuer = a.issuer_grant();
        const auto before = set;
        c.change(a, set, floors, now);
        // Re-sign what the case changed, keeping its deliberate breakage of
        // a signature.
        const bool broke_grant_sig = set.grant.signature != before.grant.signature;
        const bool broke_issuer_sig = set.issuer && set.issuer->signature != before.issuer->signature;
        if (!broke_issuer_sig && set.issuer) sign(*set.issuer, a.root);
        if (!broke_grant_sig) sign(set.grant, c.chained ? a.delegate : a.root);
        auto r = set.verify(a.subject.entity_id().bytes, a.config, kEpoch, floors, now);
        if (!c.want) {
            ASSERT_TRUE(r) << c.what << ": " << display(r.error());
            EXPECT_EQ(r->floor_revision, 3u);
            EXPECT_EQ(r->credential_set_id, set.id());
            EXPECT_EQ(r->delegated, c.chained);
            EXPECT_EQ(r->generation, set.grant.generation);
        } else {
            ASSERT_FALSE(r) << c.what;
            EXPECT_EQ(r.error(), *c.want) << c.what << ": got " << display(r.error());
        }
    }
}

TEST(SubnetPresentation, RoundTripAndSignature) {
    Authority a;
    SubnetPresentation p;
    p.subject = a.subject.entity_id().bytes;
    p.credential_set_id.fill(0x11);
    p.session_generation = 0x0102030405060708;
    p.verifier.fill(0x22);
    p.challenge.fill(0x33);
    p.authority = a.config.authority;
    p.subnet = id4(5, 7, 1, 0);
    p.rights = 1;
    p.signature = a.subject.sign(p.signed_message());
    const auto wire = p.encode();
    EXPECT_EQ(wire[65], 0x08);
    EXPECT_EQ(wire[173], 1);
    EXPECT_EQ(SubnetPresentation::decode(wire), p);
    EXPECT_FALSE(SubnetPresentation::decode(std::span(wire).first(237)));
    EXPECT_TRUE(p.verify_signature());
    p.rights = 3;
    EXPECT_EQ(p.verify_signature().error(), SubnetErrorKind::InvalidSignature);
    p.subject = testing::not_a_point().bytes;
    EXPECT_EQ(p.verify_signature().error(), SubnetErrorKind::InvalidSignature);
}

TEST(SubnetNodeId, DerivesFromTheEntityId) {
    // The node id is the first 8 bytes (LE) of BLAKE2s-256 keyed "oag-cmiy-xl-d0".
    const EntityId id = keypair_n(3).entity_id();
    std::array<std::uint8_t, 32> d{};
    ASSERT_EQ(blake2s(d.data(), id.bytes.data(), "oag-cmiy-xl-d0", d.size(), 32, 14), 0);
    std::uint64_t want = 0;
    for (int i = 7; i >= 0; --i) want = want << 8 | d[i];
    EXPECT_EQ(derive_node_id(id), want);
}

}  // namespace subnet_grant_test
}  // namespace zor::identity
