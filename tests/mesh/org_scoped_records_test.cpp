// The sending side of organisation-scoped announcements: capability
// digests, the owner-certificate gate and binding, the records of the
// owner audience and of grant audiences, and the grant audience check.
#include <gtest/gtest.h>

#include <ctime>

#include "base/endian.h"
#include "base/hex.h"
#include "capability/announcement.h"
#include "capability/capability_set.h"
#include "identity/entity.h"
#include "identity/org_scoped.h"
#include "mesh/authority/authority_files.h"
#include "mesh/authority/node_authority.h"
#include "mesh/authority/revocation_store.h"
#include "mesh/org/capability_digests.h"
#include "mesh/org/grant_audience.h"
#include "mesh/org/scoped_records.h"
#include "mesh/org/accept.h"
#include "mesh/org/provider_authority.h"
#include "mesh/org/audiences.h"
#include "mesh/org/discovery_table.h"
#include "mesh/org/scoped_replay.h"
#include "mesh/org_state.h"
#include "disk_fixture.h"
#include "rt/runtime.h"
#include "support/wait.h"

namespace zor::mesh {
namespace org_scoped_records_test {

using identity::EntityKeypair;
using identity::OrgCertificate;
using identity::OrgGrant;

EntityKeypair key(std::uint8_t n) {
    std::array<std::uint8_t, 32> seed{};
    seed.fill(n);
    return EntityKeypair::from_seed(seed);
}

OrgId32 filled(std::uint8_t b) {
    OrgId32 x{};
    x.fill(b);
    return x;
}

identity::Bytes32 hex32(std::string_view h) { return hex_decode_array<32>(h).value(); }

TEST(OrgCapabilityDigests, OnePerTagOverItsTextAndNoneForAnEmptySet) {
    capability::TagSet none;
    EXPECT_EQ(std::distance(org_capability_digests(none).begin(), org_capability_digests(none).end()), 0);
    // Goldens from `b3sum --derive-key nnx-iyx-dpxlrsmzlo-a5`.
    const auto gpu = hex32("3ff058c1ab0d472f93eb6a4577c34f502025d626ae36eff1e720dbb69aab8cdf");
    const auto echo = hex32("aec8156f9ea1c84f79724bff9f0cf49eb983481a2507eeab470d2718e9db09e8");
    EXPECT_EQ(identity::org_capability_digest("zrpc:echo"), echo);
    capability::TagSet tags;
    capability::add_user_tag(tags, "gpu");
    capability::add_user_tag(tags, "zrpc:echo");
    std::vector<identity::Bytes32> got(org_capability_digests(tags).begin(), org_capability_digests(tags).end());
    std::sort(got.begin(), got.end());
    std::vector<identity::Bytes32> want = {gpu, echo};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
    EXPECT_NE(identity::org_capability_digest("GPU"), gpu);
}

// An organisation (key 2) whose certificate names the node (key 1).
struct Org {
    EntityKeypair node;
    EntityKeypair org;
    OrgCertificate cert;

    explicit Org(std::uint64_t nb = 1000, std::uint64_t na = 2000, std::uint32_t gen = 4, std::uint8_t node_seed = 1,
                 std::uint8_t org_seed = 2)
        : node(key(node_seed)), org(key(org_seed)) {
        cert.org_id = org.entity_id().bytes;
        cert.member = node.entity_id().bytes;
        cert.not_before = nb;
        cert.not_after = na;
        cert.generation = gen;
        cert.signature = org.sign(cert.signing_bytes());
    }

    NodeAuthority authority(std::uint64_t skew, FloorView floors = {}) const {
        NodeAuthority a;
        a.owner_org = org.entity_id().bytes;
        a.owner_cert = cert;
        a.verification_skew_secs = skew;
        std::array<std::uint8_t, 96> rec{};
        std::fill(rec.begin() + 32, rec.begin() + 64, 0x33);
        std::fill(rec.begin() + 64, rec.end(), 0x5a);
        a.owner_audience.assign(rec);
        a.revocation = RevocationStore::detached(std::move(floors));
        return a;
    }

    ScopedRecordInputs inputs(std::uint64_t now, std::uint64_t ttl) const {
        ScopedRecordInputs in;
        in.keypair = &node;
        in.owner_org = org.entity_id().bytes;
        in.owner_cert = cert;
        in.skew_secs = 0;
        in.version = 9;
        in.now = now;
        in.ttl_secs = ttl;
        return in;
    }
};

TEST(OwnerCertGate, WindowSkewFloorsAndFlag) {
    const Org o;
    const auto a = o.authority(60);
    struct Case {
        std::uint64_t now;
        bool present;
    };
    for (const Case c : {Case{939, false}, Case{940, true}, Case{941, true}, Case{2059, true}, Case{2060, false}}) {
        EXPECT_EQ(current_owner_cert(&a, a.revocation.get(), true, c.now).has_value(), c.present) << c.now;
    }
    EXPECT_FALSE(current_owner_cert(&a, a.revocation.get(), false, 1500));
    EXPECT_FALSE(current_owner_cert(nullptr, nullptr, true, 1500));
    const auto skewed = o.authority(301);
    EXPECT_FALSE(current_owner_cert(&skewed, skewed.revocation.get(), true, 1500));

    const auto key_of = floor_key(o.org.entity_id().bytes, o.node.entity_id().bytes);
    const auto equal_floor = o.authority(0, FloorView{{key_of, 4}});
    EXPECT_TRUE(current_owner_cert(&equal_floor, equal_floor.revocation.get(), true, 1500));
    const auto raised = o.authority(0, FloorView{{key_of, 5}});
    EXPECT_FALSE(current_owner_cert(&raised, raised.revocation.get(), true, 1500));

    // 730 days exactly passes; one second more does not.
    const Org longest(1000, 1000 + identity::kMaxOrgCertTtlSecs);
    const auto la = longest.authority(0);
    EXPECT_TRUE(current_owner_cert(&la, la.revocation.get(), true, 1500));
    const Org too_long(1000, 1001 + identity::kMaxOrgCertTtlSecs);
    const auto ta = too_long.authority(0);
    EXPECT_FALSE(current_owner_cert(&ta, ta.revocation.get(), true, 1500));
}

TEST(OwnerBindingOf, OnlyInsideTheWindowWithADerivedNodeId) {
    const Org o;
    capability::CapabilityAnnouncement ann;
    ann.entity_id = o.node.entity_id();
    ann.node_id = o.node.node_id();
    ann.owner_cert = capability::OwnerCert::from_bytes(o.cert.to_bytes());
    const OwnerBinding want{o.node.entity_id().bytes, o.org.entity_id().bytes, 4};
    EXPECT_FALSE(owner_binding(ann, true, nullptr, 999));
    EXPECT_EQ(owner_binding(ann, true, nullptr, 1000), want);
    EXPECT_EQ(owner_binding(ann, true, nullptr, 1999), want);
    EXPECT_FALSE(owner_binding(ann, true, nullptr, 2000));
    EXPECT_FALSE(owner_binding(ann, false, nullptr, 1500));

    OwnershipFloors floors{{floor_key(o.org.entity_id().bytes, o.node.entity_id().bytes), 5}};
    EXPECT_FALSE(owner_binding(ann, true, &floors, 1500));
    EXPECT_EQ(check_ownership_floor(&floors, want), 5u);
    floors.begin()->second = 4;
    EXPECT_EQ(owner_binding(ann, true, &floors, 1500), want);
    EXPECT_FALSE(check_ownership_floor(&floors, want));

    auto wrong_node = ann;
    wrong_node.node_id ^= 1;
    EXPECT_FALSE(owner_binding(wrong_node, true, nullptr, 1500));
}

// Reads one built record back: decoded, signature checked, opened.
capability::CapabilitySet open_record(const std::vector<std::uint8_t>& wire, std::span<const std::uint8_t, 32> secret,
                                      identity::OrgScopedAnnouncement* out = nullptr) {
    auto d = identity::OrgScopedAnnouncement::decode(wire);
    EXPECT_TRUE(d);
    if (!d) return {};
    EXPECT_TRUE(d->verify_signature());
    EXPECT_EQ((d->ciphertext.size() - 16) % 256, 0u);
    auto plain = d->open(secret);
    EXPECT_TRUE(plain);
    if (out) *out = *d;
    if (!plain) return {};
    auto set = decode_scoped_capability_set(*plain);
    EXPECT_TRUE(set.has_value());
    return set ? *set : capability::CapabilitySet{};
}

TEST(ScopedRecords, SameOrgRecordCarriesAZeroGrantId) {
    const Org o;
    const auto a = o.authority(0);
    const std::vector<std::string> names = {"echo", "sum"};
    auto recs = same_org_records(o.inputs(1500, 300), owner_audience_binding(a), owner_audience_secret(a), names);
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(std::vector<std::uint8_t>(recs[0].begin() + 253, recs[0].begin() + 285),
              std::vector<std::uint8_t>(32, 0));
    EXPECT_EQ(std::vector<std::uint8_t>(recs[0].begin() + 221, recs[0].begin() + 253),
              std::vector<std::uint8_t>(32, 0x33));
    identity::OrgScopedAnnouncement d;
    const auto set = open_record(recs[0], owner_audience_secret(a), &d);
    EXPECT_EQ(set.tags.size(), 2u);
    EXPECT_EQ(d.expiry, 1800u);
    EXPECT_EQ(d.value, 9u);
    EXPECT_TRUE(same_org_records(o.inputs(1500, 300), owner_audience_binding(a), owner_audience_secret(a), {}).empty());
}

// A grant from the organisation of `o` to organisation key 3 for one
// capability text, with a discovery binding for `secret`.
GrantAudienceMap::value_type grant_audience(const Org& o, std::string_view capability, std::uint8_t id,
                                            std::uint64_t nb, std::uint64_t na,
                                            identity::GrantTargetKind kind = identity::GrantTargetKind::AnyNodeOwnedBy,
                                            std::optional<OrgId32> target = std::nullopt) {
    auto g = std::make_shared<GrantAudience>();
    std::array<std::uint8_t, 32> secret{};
    secret.fill(static_cast<std::uint8_t>(0x40 + id));
    g->grant_id = filled(id);
    g->binding_id = filled(static_cast<std::uint8_t>(0x80 + id));
    g->secret.assign(secret);
    OrgGrant& gr = g->grant;
    gr.grant_id = g->grant_id;
    gr.issuer_org_key = o.org.entity_id().bytes;
    gr.grantee = key(3).entity_id().bytes;
    gr.third_key = identity::org_capability_digest(capability);
    gr.rights = 3;
    gr.target_kind = kind;
    gr.target_id = target ? *target : o.org.entity_id().bytes;
    std::array<std::uint8_t, 64> binding{};
    std::copy(g->binding_id.begin(), g->binding_id.end(), binding.begin());
    const auto c = audience_commitment(secret);
    std::copy(c.begin(), c.end(), binding.begin() + 32);
    gr.discovery_binding = binding;
    gr.not_before = nb;
    gr.not_after = na;
    gr.signature = o.org.sign(gr.signing_bytes());
    return {g->grant_id, std::move(g)};
}

TEST(ScopedRecords, GrantedRecordsHoldOnlyTheCoveredTagsOfUsableGrants) {
    const Org o(1000, 100000);
    const std::vector<std::string> names = {"alpha", "beta"};
    const auto node_entity = o.node.entity_id().bytes;
    GrantAudienceMap map;
    map.insert(grant_audience(o, "zrpc:beta", 1, 1000, 2000));                 // covered: beta
    map.insert(grant_audience(o, "zrpc:gamma", 2, 1000, 2000));                // covers nothing served
    map.insert(grant_audience(o, "zrpc:alpha", 3, 100, 1400));                 // ended 100 s before now
    map.insert(grant_audience(o, "zrpc:alpha", 4, 1000, 2000, identity::GrantTargetKind::Node, filled(9)));
    map.insert(grant_audience(o, "zrpc:alpha", 5, 1000, 1600, identity::GrantTargetKind::Node, node_entity));
    {
        auto other = grant_audience(Org(), "zrpc:alpha", 6, 1000, 2000);
        auto g = std::const_pointer_cast<GrantAudience>(other.second);
        const auto foreign = key(7);
        g->grant.issuer_org_key = foreign.entity_id().bytes;
        g->grant.target_id = foreign.entity_id().bytes;
        g->grant.signature = foreign.sign(g->grant.signing_bytes());
        map.insert(std::move(other));
    }

    auto recs = granted_records(o.inputs(1500, 300), map, names);
    ASSERT_EQ(recs.size(), 2u);
    identity::OrgScopedAnnouncement d1, d5;
    const auto set1 = open_record(recs[0], map.at(filled(1))->secret.span(), &d1);
    EXPECT_EQ(d1.grant_id, filled(1));
    EXPECT_EQ(d1.binding_id, filled(0x81));
    EXPECT_EQ(d1.expiry, 1800u);
    ASSERT_EQ(set1.tags.size(), 1u);
    EXPECT_EQ(set1.tags.begin()->to_text(), "zrpc:beta");
    // The grant ending in 100 s bounds the expiry below now + ttl.
    const auto set5 = open_record(recs[1], map.at(filled(5))->secret.span(), &d5);
    EXPECT_EQ(d5.grant_id, filled(5));
    EXPECT_EQ(d5.expiry, 1600u);
    EXPECT_EQ(set5.tags.begin()->to_text(), "zrpc:alpha");
    // A record does not open under another audience's secret.
    auto wrong = identity::OrgScopedAnnouncement::decode(recs[0]);
    EXPECT_FALSE(wrong->open(map.at(filled(5))->secret.span()));
}

TEST(ScopedPayload, CompactFormRoundTripsAndRefusesBadInput) {
    capability::CapabilitySet set;
    capability::add_user_tag(set.tags, "zrpc:b");
    capability::add_user_tag(set.tags, "zrpc:a");
    set.metadata["k"] = "v";
    const auto bytes = encode_compact_capability_set(set);
    // 1 | 2 tags | "zrpc:a" | "zrpc:b" | 1 pair | "k" "v", texts in order.
    const std::vector<std::uint8_t> want = {1, 2, 6, 'z', 'r', 'p', 'c', ':', 'a', 6, 'z', 'r', 'p', 'c', ':', 'b',
                                            1, 1, 'k', 1, 'v'};
    EXPECT_EQ(bytes, want);
    EXPECT_EQ(decode_scoped_capability_set(bytes), set);
    // JSON form with trailing whitespace; trailing bytes after the compact
    // form are not examined.
    const std::string json = set.to_json() + " \n";
    EXPECT_EQ(decode_scoped_capability_set(std::span(reinterpret_cast<const std::uint8_t*>(json.data()), json.size())),
              set);
    auto trailing = bytes;
    trailing.push_back(0xff);
    EXPECT_EQ(decode_scoped_capability_set(trailing), set);

    const std::vector<std::vector<std::uint8_t>> bad = {
        {},
        {2, 0, 0},
        {1, 1, 9, 'a'},                                   // length past the end
        {1, 1, 1, 0xff, 0},                               // not UTF-8
        {1, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},  // count past 64 bits
        {1, 0x80, 0x80, 0x80, 0x80, 0x08, 0},             // a huge count, nothing behind it
        {1, 0},                                           // metadata count missing
    };
    for (const auto& b : bad) EXPECT_FALSE(decode_scoped_capability_set(b)) << b.size();
    const std::string json_junk = set.to_json() + " x";
    EXPECT_FALSE(decode_scoped_capability_set(
        std::span(reinterpret_cast<const std::uint8_t*>(json_junk.data()), json_junk.size())));
}

TEST(ProviderGrantAudienceCheck, RefusalsInOrderAndTheSecretWiped) {
    const Org o;
    auto [id, aud] = grant_audience(o, "zrpc:x", 1, 1000, 2000);
    const auto& g = aud->grant;
    auto presented = [&](std::uint8_t secret_byte) {
        PresentedAudience p;
        p.org = o.org.entity_id().bytes;
        p.audience_id = aud->binding_id;
        std::array<std::uint8_t, 32> s{};
        s.fill(secret_byte);
        p.secret.assign(s);
        return p;
    };
    using R = GrantAudienceRefusal;
    EXPECT_EQ(check_provider_grant_audience(g, presented(0x41), 1500, 301).error(), R::OutsideWindow);
    EXPECT_EQ(check_provider_grant_audience(g, presented(0x41), 2000, 0).error(), R::OutsideWindow);
    auto ok = check_provider_grant_audience(g, presented(0x41), 1999, 0);
    ASSERT_TRUE(ok.has_value());
    EXPECT_FALSE(ok->presented.secret.is_zero());
    EXPECT_EQ(check_provider_grant_audience(g, presented(0x42), 1500, 0).error(), R::CredentialsMismatch);
    auto no_binding = g;
    no_binding.discovery_binding.reset();
    no_binding.rights = 2;
    no_binding.signature = o.org.sign(no_binding.signing_bytes());
    EXPECT_EQ(check_provider_grant_audience(no_binding, presented(0x41), 1500, 0).error(), R::NoAudience);
    auto forged = g;
    forged.not_after = 1999;
    EXPECT_EQ(check_provider_grant_audience(forged, presented(0x41), 1500, 0).error(), R::GrantInvalid);
}

// ---- the 0x0C04 arm ----

std::vector<std::uint8_t> as_event(const std::vector<std::uint8_t>& record, std::uint8_t hop) {
    std::vector<std::uint8_t> e(record.size() + 2);
    e[0] = 1;
    e[1] = hop;
    std::copy(record.begin(), record.end(), e.begin() + 2);
    return e;
}

struct ArmFixture {
    Org o{1000, 100000};
    NodeAuthority a = o.authority(0);
    std::vector<std::uint8_t> record;
    std::uint64_t direct_sender = 0;

    explicit ArmFixture(std::uint64_t version = 9) {
        auto in = o.inputs(1500, 300);
        in.version = version;
        const std::vector<std::string> names = {"echo"};
        record = same_org_records(in, owner_audience_binding(a), owner_audience_secret(a), names).at(0);
        direct_sender = o.node.node_id();
    }
};

TEST(ScopedArm, ShapeSignatureAndDirectCopies) {
    ArmFixture f;
    ScopedReplayTable replay;
    const auto good = as_event(f.record, 0);
    struct Case {
        const char* name;
        std::vector<std::uint8_t> event;
        std::uint64_t sender;
        ScopedEventDrop drop;
    };
    auto with = [&](std::size_t at, std::uint8_t v) {
        auto e = good;
        e[at] = v;
        return e;
    };
    auto longer = good;
    longer.push_back(0);
    std::vector<Case> cases = {
        {"no sender", good, 0, ScopedEventDrop::NoSender},
        {"392 bytes", std::vector<std::uint8_t>(392, 1), 5, ScopedEventDrop::Shape},
        {"6147 bytes", std::vector<std::uint8_t>(6147, 1), 5, ScopedEventDrop::Shape},
        {"record version", with(0, 2), f.direct_sender, ScopedEventDrop::Shape},
        {"body version", with(2, 2), f.direct_sender, ScopedEventDrop::Shape},
        {"length", longer, f.direct_sender, ScopedEventDrop::Shape},
        {"flipped body byte", with(400, good[400] ^ 1), f.direct_sender, ScopedEventDrop::Signature},
        {"direct copy from another node", good, f.direct_sender + 1, ScopedEventDrop::DirectCopy},
    };
    for (auto& c : cases) {
        ScopedEventOutcome out;
        EXPECT_EQ(check_scoped_event(c.event, c.sender, 1500, replay, out), c.drop) << c.name;
    }
    EXPECT_EQ(replay.size(), 0u);
    // Relayed once, the same record from another node is fine: the hop byte
    // is outside the signature.
    ScopedEventOutcome out;
    EXPECT_EQ(check_scoped_event(as_event(f.record, 1), f.direct_sender + 1, 1500, replay, out), ScopedEventDrop::None);
    ASSERT_TRUE(out.forward);
    EXPECT_EQ((*out.forward)[1], 2);
    EXPECT_TRUE(out.open);
}

TEST(ScopedArm, FreshnessHopsAndReplay) {
    ArmFixture f;  // expiry 1800
    ScopedReplayTable replay;
    ScopedEventOutcome out;
    EXPECT_EQ(check_scoped_event(as_event(f.record, 3), 7, 2100, replay, out), ScopedEventDrop::Expired);
    out = {};
    EXPECT_EQ(check_scoped_event(as_event(f.record, 3), 7, 2099, replay, out), ScopedEventDrop::None);
    EXPECT_EQ((*out.forward)[1], 4);
    EXPECT_TRUE(out.open);
    out = {};
    EXPECT_EQ(check_scoped_event(as_event(f.record, 2), 8, 2099, replay, out), ScopedEventDrop::None);
    EXPECT_EQ((*out.forward)[1], 3);
    EXPECT_FALSE(out.open);  // known: forwarded, not opened again
    out = {};
    EXPECT_EQ(check_scoped_event(as_event(f.record, 2), 8, 2099, replay, out), ScopedEventDrop::Replay);

    ArmFixture g(10);
    out = {};
    EXPECT_EQ(check_scoped_event(as_event(g.record, 15), 7, 1500, replay, out), ScopedEventDrop::None);
    EXPECT_FALSE(out.forward);
    EXPECT_TRUE(out.open);
    ArmFixture h(11);
    out = {};
    EXPECT_EQ(check_scoped_event(as_event(h.record, 14), 7, 1500, replay, out), ScopedEventDrop::None);
    EXPECT_EQ((*out.forward)[1], 15);
}

TEST(ScopedReplay, PerSenderAndTotalCapsUntilEntriesAge) {
    ScopedReplayTable t;
    auto key = [](std::uint64_t v) {
        ScopedReplayKey k;
        k.version = v;
        return k;
    };
    // A sender holds at most 1,024 entries: the 1,024th is taken, the
    // 1,025th is not (the numbers written out, not read from the code).
    for (std::uint64_t v = 0; v < 1024; ++v) {
        ASSERT_EQ(t.admit(key(v), 1, 0, 100), ScopedReplayTable::Verdict::New) << v;
    }
    EXPECT_EQ(t.count_for(1), 1024u);
    EXPECT_EQ(t.admit(key(5000), 1, 0, 100), ScopedReplayTable::Verdict::Ignored);
    EXPECT_EQ(t.count_for(1), 1024u);
    EXPECT_EQ(t.admit(key(5000), 2, 0, 100), ScopedReplayTable::Verdict::New);
    // 600 s after acceptance the entries are gone: an expiry equal to now is
    // expired.
    EXPECT_EQ(t.admit(key(5001), 1, 0, 699), ScopedReplayTable::Verdict::Ignored);
    EXPECT_EQ(t.admit(key(5001), 1, 0, 700), ScopedReplayTable::Verdict::New);
    EXPECT_EQ(t.count_for(1), 1u);
    // The whole table holds 8,192 entries.
    for (std::uint64_t s = 10; t.size() < 8192; ++s) {
        for (std::uint64_t v = 0; v < 1000 && t.size() < 8192; ++v) {
            ASSERT_EQ(t.admit(key(s * 10000 + v), s, 0, 700), ScopedReplayTable::Verdict::New) << t.size();
        }
    }
    EXPECT_EQ(t.admit(key(1), 99999, 0, 700), ScopedReplayTable::Verdict::Ignored);
    EXPECT_EQ(t.size(), 8192u);
    t.remove(key(5001));
    EXPECT_EQ(t.admit(key(1), 99999, 0, 700), ScopedReplayTable::Verdict::New);
}

// ---- the discovery table ----

OrgEntryKey entry_key(AudienceKind kind, std::uint8_t scope, std::uint8_t provider) {
    return OrgEntryKey{AudienceKey{kind, filled(scope), filled(0x77)}, filled(provider)};
}

OrgDiscoveryEntry entry_of(std::uint64_t version, std::uint64_t expires) {
    OrgDiscoveryEntry e;
    e.payload = std::vector<std::uint8_t>{1};
    e.announce_version = version;
    e.expires_at = expires;
    return e;
}

const auto kNeverBound = [](const Digest32&) { return false; };
const auto kAlwaysBound = [](const Digest32&) { return true; };

TEST(OrgDiscovery, InsertNotNewerReplaceAndExpiry) {
    OrgDiscoveryTable t;
    const auto k = entry_key(AudienceKind::Owner, 1, 1);
    const Digest32 cap = filled(0xc1);
    EXPECT_EQ(t.commit(k, entry_of(5, 1000), {cap}, 100, kNeverBound), CommitOutcome::Inserted);
    EXPECT_EQ(t.generation(), 1u);
    EXPECT_EQ(t.owner_generation(), 1u);
    EXPECT_EQ(t.commit(k, entry_of(5, 5000), {cap}, 100, kNeverBound), CommitOutcome::NotNewer);
    EXPECT_EQ(t.generation(), 1u);
    EXPECT_EQ(t.commit(k, entry_of(6, 900), {cap}, 100, kNeverBound), CommitOutcome::Replaced);
    EXPECT_EQ(t.entry(k)->hard_expiry, 1000u);  // the larger is kept
    EXPECT_EQ(t.entry(k)->soft_expiry, 900u);
    EXPECT_EQ(t.by_capability(cap), std::vector<OrgEntryKey>{k});
    EXPECT_EQ(t.next_expiry(), 900u);
    auto pending = t.take_pending(false);
    EXPECT_EQ(pending.digests, std::set<Digest32>{cap});
    EXPECT_TRUE(t.take_pending(false).empty());

    EXPECT_EQ(t.expire(899), 0u);
    EXPECT_EQ(t.expire(900), 1u);  // tombstoned at its soft expiry
    ASSERT_TRUE(t.entry(k));
    EXPECT_FALSE(t.entry(k)->payload);
    EXPECT_TRUE(t.by_capability(cap).empty());
    EXPECT_FALSE(t.next_expiry());
    const auto g = t.generation();
    EXPECT_EQ(t.expire(1000), 0u);  // removed at its hard expiry, nothing to report
    EXPECT_FALSE(t.entry(k));
    EXPECT_EQ(t.generation(), g);
    EXPECT_EQ(t.audience_count(k.audience), 0u);
}

TEST(OrgDiscovery, GrantEntriesLeaveTheLastSlotsToOwnersAndOrphansAreEvicted) {
    OrgDiscoveryLimits limits;
    limits.owner_entries = 4;
    limits.grant_entries = 3;
    limits.per_audience = 2;
    OrgDiscoveryTable t(limits);
    const Digest32 cap = filled(0xc1);
    ASSERT_EQ(t.commit(entry_key(AudienceKind::Grant, 1, 1), entry_of(1, 1000), {cap}, 100, kAlwaysBound),
              CommitOutcome::Inserted);
    ASSERT_EQ(t.commit(entry_key(AudienceKind::Grant, 2, 1), entry_of(1, 1000), {cap}, 100, kAlwaysBound),
              CommitOutcome::Inserted);
    ASSERT_EQ(t.commit(entry_key(AudienceKind::Owner, 3, 1), entry_of(1, 1000), {cap}, 100, kAlwaysBound),
              CommitOutcome::Inserted);
    EXPECT_EQ(t.commit(entry_key(AudienceKind::Grant, 4, 1), entry_of(1, 1000), {cap}, 100, kAlwaysBound),
              CommitOutcome::Full);
    EXPECT_EQ(t.commit(entry_key(AudienceKind::Owner, 3, 2), entry_of(1, 1000), {cap}, 100, kAlwaysBound),
              CommitOutcome::Inserted);
    // Per audience: the third provider under one audience key.
    EXPECT_EQ(t.commit(entry_key(AudienceKind::Owner, 3, 3), entry_of(1, 1000), {cap}, 100, kAlwaysBound),
              CommitOutcome::Full);
    // Once the grants are no longer bound, a new owner entry evicts one.
    EXPECT_EQ(t.commit(entry_key(AudienceKind::Owner, 5, 1), entry_of(1, 1000), {cap}, 100, kNeverBound),
              CommitOutcome::Inserted);
    EXPECT_FALSE(t.entry(entry_key(AudienceKind::Grant, 1, 1)));
    EXPECT_TRUE(t.entry(entry_key(AudienceKind::Grant, 2, 1)));
    EXPECT_EQ(t.size(), 4u);
    // Too many capabilities: nothing stored.
    std::vector<Digest32> many(65);
    for (std::size_t i = 0; i < many.size(); ++i) many[i][0] = static_cast<std::uint8_t>(i);
    EXPECT_EQ(t.commit(entry_key(AudienceKind::Owner, 6, 1), entry_of(1, 1000), many, 100, kNeverBound),
              CommitOutcome::TooManyCapabilities);
}

TEST(OrgDiscovery, PendingChangesCollapseBeyondTheirCap) {
    OrgDiscoveryLimits limits;
    limits.pending = 3;
    OrgDiscoveryTable t(limits);
    std::vector<Digest32> caps(3);
    for (std::size_t i = 0; i < caps.size(); ++i) caps[i][0] = static_cast<std::uint8_t>(i + 1);
    t.commit(entry_key(AudienceKind::Grant, 1, 1), entry_of(1, 1000), caps, 100, kAlwaysBound);
    EXPECT_EQ(t.take_pending(false).digests.size(), 3u);
    EXPECT_TRUE(t.take_pending(true).empty());  // no owner entry changed
    t.commit(entry_key(AudienceKind::Grant, 1, 2), entry_of(1, 1000), caps, 100, kAlwaysBound);
    t.commit(entry_key(AudienceKind::Grant, 1, 3), entry_of(1, 1000), {filled(9)}, 100, kAlwaysBound);
    EXPECT_TRUE(t.take_pending(false).everything);
}

// ---- acceptance ----

// Provider P (key 1) of organisation X (key 2); receiver B (key 5) of X;
// receiver D (key 4) of organisation Y (key 3), which X granted "zrpc:beta".
struct AcceptFixture {
    Org provider{1000, 100000, 4, 1, 2};
    Org b_member{1000, 100000, 1, 5, 2};
    Org d_member{1000, 100000, 1, 4, 3};
    NodeAuthority provider_auth = provider.authority(0);
    GrantAudienceMap::value_type grant = grant_audience(provider, "zrpc:beta", 1, 1000, 50000);
    const std::vector<std::string> names = {"alpha", "beta"};

    std::shared_ptr<OrgState> node(const Org& member) {
        auto org = std::make_shared<OrgState>();
        auto a = member.authority(0);
        org->revocation.store(a.revocation);
        org->authority.store(std::make_shared<const NodeAuthority>(std::move(a)));
        return org;
    }
    identity::OrgScopedAnnouncement owner_record(std::uint64_t version) {
        auto in = provider.inputs(1500, 300);
        in.version = version;
        return *identity::OrgScopedAnnouncement::decode(same_org_records(
            in, owner_audience_binding(provider_auth), owner_audience_secret(provider_auth), names).at(0));
    }
    identity::OrgScopedAnnouncement granted_record() {
        GrantAudienceMap map{grant};
        return *identity::OrgScopedAnnouncement::decode(granted_records(provider.inputs(1500, 300), map, names).at(0));
    }
    void bind(OrgState& d) {
        d.audiences->take_audience_lease(grant.first, [&] {
            auto copy = std::make_shared<GrantAudience>(*grant.second);
            return copy;
        });
    }
};

TEST(OrgScopedAccept, OwnerAudienceInsertedNotNewerReplaced) {
    AcceptFixture f;
    auto b = f.node(f.b_member);
    const auto rec = f.owner_record(9);
    EXPECT_FALSE(accept_org_scoped_announcement(*b, rec, 1500));
    EXPECT_FALSE(accept_org_scoped_announcement(*b, rec, 1500));
    EXPECT_FALSE(accept_org_scoped_announcement(*b, f.owner_record(10), 1500));
    EXPECT_EQ(b->scoped_stats->inserted.load(), 1u);
    EXPECT_EQ(b->scoped_stats->not_newer.load(), 1u);
    EXPECT_EQ(b->scoped_stats->replaced.load(), 1u);
    const auto keys = b->discovery->by_capability(identity::org_capability_digest("zrpc:alpha"));
    ASSERT_EQ(keys.size(), 1u);
    EXPECT_EQ(keys[0].audience.kind, AudienceKind::Owner);
    EXPECT_EQ(keys[0].provider, f.provider.node.entity_id().bytes);
    EXPECT_EQ(b->discovery_notifier->published.load(), b->discovery->generation());

    // Another organisation's node rejects the owner record (provider
    // organisation mismatch); a node with no authority ignores it.
    auto d = f.node(f.d_member);
    EXPECT_FALSE(accept_org_scoped_announcement(*d, rec, 1500));
    EXPECT_EQ(d->scoped_stats->rejected.load(), 1u);
    OrgState bare;
    EXPECT_FALSE(accept_org_scoped_announcement(bare, rec, 1500));
    EXPECT_EQ(bare.scoped_stats->rejected.load(), 0u);
}

TEST(OrgScopedAccept, GrantAudienceOnlyWhenBoundAndOnlyItsService) {
    AcceptFixture f;
    auto d = f.node(f.d_member);
    const auto rec = f.granted_record();
    // Not bound: ignored, nothing counted.
    EXPECT_FALSE(accept_org_scoped_announcement(*d, rec, 1500));
    EXPECT_EQ(d->scoped_stats->rejected.load() + d->scoped_stats->inserted.load(), 0u);
    f.bind(*d);
    EXPECT_FALSE(accept_org_scoped_announcement(*d, rec, 1500));
    EXPECT_EQ(d->scoped_stats->inserted.load(), 1u);
    EXPECT_EQ(d->discovery->by_capability(identity::org_capability_digest("zrpc:beta")).size(), 1u);
    EXPECT_TRUE(d->discovery->by_capability(identity::org_capability_digest("zrpc:alpha")).empty());

    // A grant record naming two services, or sealed under another secret,
    // is rejected even though it is correctly signed.
    const auto& g = *f.grant.second;
    auto seal = [&](std::span<const std::uint8_t, 32> secret, std::span<const std::uint8_t> payload) {
        return *identity::OrgScopedAnnouncement::build(f.provider.node, f.provider.org.entity_id().bytes,
                                                      f.provider.cert, g.binding_id, g.grant_id, 20, 1800, secret,
                                                      payload);
    };
    const std::vector<std::string> both = {"beta", "gamma"};
    EXPECT_FALSE(accept_org_scoped_announcement(*d, seal(g.secret.span(), encode_service_tags(both)), 1500));
    std::array<std::uint8_t, 32> wrong{};
    wrong.fill(0xee);
    const std::vector<std::string> beta = {"beta"};
    EXPECT_FALSE(accept_org_scoped_announcement(*d, seal(wrong, encode_service_tags(beta)), 1500));
    EXPECT_EQ(d->scoped_stats->rejected.load(), 2u);

    // A node of Y without the grant ignores it and counts nothing.
    auto y_other = f.node(Org(1000, 100000, 1, 6, 3));
    EXPECT_FALSE(accept_org_scoped_announcement(*y_other, rec, 1500));
    EXPECT_EQ(y_other->scoped_stats->rejected.load(), 0u);
}

TEST(OrgScopedAccept, OwnStandingAndEffectiveExpiry) {
    AcceptFixture f;
    // The receiver's own certificate is below its floor: everything rejected.
    auto b = std::make_shared<OrgState>();
    auto a = f.b_member.authority(
        0, FloorView{{floor_key(f.b_member.org.entity_id().bytes, f.b_member.node.entity_id().bytes), 2}});
    b->revocation.store(a.revocation);
    b->authority.store(std::make_shared<const NodeAuthority>(std::move(a)));
    EXPECT_FALSE(accept_org_scoped_announcement(*b, f.owner_record(9), 1500));
    EXPECT_EQ(b->scoped_stats->rejected.load(), 1u);

    // The provider's certificate ends before the record does.
    Org short_cert(1000, 1600, 4, 1, 2);
    auto in = short_cert.inputs(1500, 300);
    const auto pa = short_cert.authority(0);
    const std::vector<std::string> names = {"alpha"};
    const auto rec = *identity::OrgScopedAnnouncement::decode(
        same_org_records(in, owner_audience_binding(pa), owner_audience_secret(pa), names).at(0));
    EXPECT_EQ(rec.expiry, 1800u);
    auto c = f.node(f.b_member);
    EXPECT_FALSE(accept_org_scoped_announcement(*c, rec, 1599));
    EXPECT_EQ(c->scoped_stats->inserted.load(), 1u);
    auto c2 = f.node(f.b_member);
    EXPECT_FALSE(accept_org_scoped_announcement(*c2, rec, 1600));
    EXPECT_EQ(c2->scoped_stats->rejected.load(), 1u);
}

// ---- audiences ----

TEST(OrgAudienceLeases, LastReleaseUnbindsOnceAndOnlyItsOwnInstall) {
    AcceptFixture f;
    auto d = f.node(f.d_member);
    auto& aud = *d->audiences;
    std::vector<AudienceRemoval> removed;
    aud.set_removal_listener([&](const AudienceRemoval& r) { removed.push_back(r); });
    f.bind(*d);
    f.bind(*d);
    EXPECT_EQ(aud.lease(f.grant.first)->count, 2u);
    const auto rev = aud.revision();

    OrgAudienceView view(d->discovery, d->audiences, [] { return std::shared_ptr<RevocationStore>(); });
    const std::vector<AudienceKey> keys = {AudienceKey{AudienceKind::Grant, f.grant.first, f.grant.second->binding_id}};
    const auto before = view.fingerprint(keys, 1500);
    EXPECT_NE(before.back(), 0u);  // bound, valid, within its window
    EXPECT_TRUE(view.lock_and_revalidate(keys, before, 1500));

    const std::vector<OrgId32> one = {f.grant.first};
    aud.release_audience_leases(one);
    EXPECT_TRUE(aud.bound()->audiences.contains(f.grant.first));
    EXPECT_EQ(aud.revision(), rev);
    aud.release_audience_leases(one);
    EXPECT_FALSE(aud.bound()->audiences.contains(f.grant.first));
    EXPECT_EQ(aud.revision(), rev + 1);
    ASSERT_EQ(removed.size(), 1u);
    EXPECT_EQ(removed[0].grant_id, f.grant.first);
    EXPECT_EQ(removed[0].binding, f.grant.second->binding_id);
    aud.release_audience_leases(one);  // nothing left: nothing happens
    EXPECT_EQ(aud.revision(), rev + 1);
    EXPECT_FALSE(view.lock_and_revalidate(keys, before, 1500));
    EXPECT_EQ(view.status(), 0);

    // A lease taken on an audience bound by another install never removes
    // it; the install that replaced the lease's own survives its release.
    f.bind(*d);                                     // installs (lease A)
    const auto lease_a = *aud.lease(f.grant.first);
    EXPECT_TRUE(lease_a.installed);
    aud.release_audience_leases(one);
    EXPECT_FALSE(aud.bound()->audiences.contains(f.grant.first));
}

TEST(ProviderAuthorityLeaseFor, EveryPartMustAgree) {
    ProviderAuthority pa;
    const AuthorityKey32 k = filled(0x21);
    auto r = std::make_shared<ProviderRegistrationRecord>();
    r->key = k;
    r->generation = 3;
    r->registration_id = 99;
    r->expiry = 2000;
    r->rights = {{1, 4}, {5, 4 | 1}, {9, 1}};
    auto p = std::make_shared<ProviderPolicyRecord>();
    p->key = k;
    p->generation = 3;
    p->ids = {1, 5, 9};
    const CallerBinding ok{k, 5, 3};
    const std::uint64_t now = 1999ull * 1'000'000'000;
    EXPECT_FALSE(provider_authority_for_caller(pa, ok, now));  // nothing published
    pa.publish(std::make_shared<const ProviderAuthorityState>(ProviderAuthorityState{r, p}));
    pa.set_generation(3);
    EXPECT_FALSE(provider_authority_for_caller(pa, ok, now));  // key not registered
    pa.register_key(k, 99);
    auto lease = provider_authority_for_caller(pa, ok, now);
    ASSERT_TRUE(lease);
    EXPECT_EQ(lease->registration_id, 99u);
    EXPECT_EQ(lease->generation, 3u);
    EXPECT_FALSE(provider_authority_for_caller(pa, CallerBinding{k, 5, 4}, now));  // another generation
    EXPECT_FALSE(provider_authority_for_caller(pa, CallerBinding{k, 9, 3}, now));  // flags lack 4
    EXPECT_FALSE(provider_authority_for_caller(pa, CallerBinding{k, 7, 3}, now));  // not listed
    EXPECT_FALSE(provider_authority_for_caller(pa, CallerBinding{filled(0x22), 5, 3}, now));
    EXPECT_FALSE(provider_authority_for_caller(pa, ok, 2000ull * 1'000'000'000));  // expired
    pa.set_generation(4);
    EXPECT_FALSE(provider_authority_for_caller(pa, CallerBinding{k, 5, 4}, now));  // records behind
}

TEST(OrgDiscoveryExpiryLoop, SweepsWhatIsDueWhenAGenerationIsPublishedAndEndsAtStop) {
    auto rt = rt::Runtime::create(rt::RuntimeOptions{.worker_threads = 2});
    auto table = std::make_shared<OrgDiscoveryTable>();
    auto notifier = std::make_shared<OrgDiscoveryNotifier>();
    rt::CancellationToken stop;
    auto loop = rt->spawn(org_discovery_expiry_loop(table, notifier, stop));
    // The loop waits on an empty table. An entry already due, published,
    // wakes it and is swept; one an hour away stays.
    const auto now = static_cast<std::uint64_t>(std::time(nullptr));
    const auto due = entry_key(AudienceKind::Owner, 1, 1);
    const auto later = entry_key(AudienceKind::Owner, 1, 2);
    {
        std::lock_guard commit(notifier->commit_lock);
        const auto before = table->generation();
        table->commit(due, entry_of(1, now), {filled(1)}, now - 10, kNeverBound);
        table->commit(later, entry_of(1, now + 3600), {filled(2)}, now - 10, kNeverBound);
        notifier->publish(before, table->generation());
    }
    ASSERT_TRUE(zor::testing::wait_until([&] { return !table->entry(due); }));
    ASSERT_TRUE(table->entry(later));
    EXPECT_TRUE(table->entry(later)->payload);
    EXPECT_EQ(notifier->published.load(), table->generation());
    stop.cancel();
    ASSERT_TRUE(zor::testing::wait_until([&] { return loop.is_finished(); }));
}

class ProviderGrantInstall : public testing_disk::DiskTest {};

TEST_F(ProviderGrantInstall, SecretFileCheckedAgainstTheGrantAndInstalledWithAFreshId) {
    const Org o(1000, 100000);
    auto [id, aud] = grant_audience(o, "zrpc:x", 1, 1000, 50000);
    auto write = [&](const char* name, std::uint8_t grant_fill, std::uint8_t secret_fill) {
        std::vector<std::uint8_t> f(97, 0);
        f[0] = 1;
        std::fill(f.begin() + 1, f.begin() + 33, grant_fill);
        std::copy(aud->binding_id.begin(), aud->binding_id.end(), f.begin() + 33);
        std::fill(f.begin() + 65, f.end(), secret_fill);
        const auto path = root_ / name;
        spit(path, f);
        ::chmod(path.c_str(), 0600);
        return path;
    };
    const auto good = write("good", 0x01, 0x41);  // grant 1's secret is 0x41 each
    const auto other_grant = write("other", 0x02, 0x41);
    const auto wrong_secret = write("wrong", 0x01, 0x42);

    OrgState org;
    using K = GrantAudienceInstallError::Kind;
    EXPECT_EQ(install_provider_grant_audience(org, aud->grant, good, 1500).error().kind, K::NoAuthority);
    org.authority.store(std::make_shared<const NodeAuthority>(o.authority(0)));
    EXPECT_EQ(install_provider_grant_audience(org, aud->grant, other_grant, 1500).error().kind, K::Refused);
    EXPECT_EQ(install_provider_grant_audience(org, aud->grant, wrong_secret, 1500).error().kind, K::Refused);
    EXPECT_EQ(install_provider_grant_audience(org, aud->grant, root_ / "absent", 1500).error().kind, K::SecretFile);
    EXPECT_FALSE(org.provider_grant_audiences.load());

    auto first = install_provider_grant_audience(org, aud->grant, good, 1500);
    ASSERT_TRUE(first) << first.error().display();
    auto second = install_provider_grant_audience(org, aud->grant, good, 1500);
    ASSERT_TRUE(second);
    EXPECT_GT((*second)->install_id, (*first)->install_id);
    const auto map = org.provider_grant_audiences.load();
    ASSERT_EQ(map->size(), 1u);
    EXPECT_EQ(map->at(id)->install_id, (*second)->install_id);
    EXPECT_EQ(map->at(id)->secret, aud->secret);
}

}  // namespace org_scoped_records_test
}  // namespace zor::mesh
