// Organisation audiences in the sensing layer: the audience digest, the
// audience tables with lease updates, binding slots and the check of a
// peer's organisation-audience attestation.
#include "mesh/sensing/org_audience_tables.h"

#include <blake3.h>
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <vector>

#include "identity/entity.h"
#include "identity/org.h"
#include "mesh/authority/revocation_store.h"
#include "mesh/sensing/org_audience.h"
#include "mesh/sensing/wire.h"

namespace zor::mesh::sensing {
namespace sensing_org_audience_tables_test {

std::array<std::uint8_t, 32> reference_derive(const char* context, const std::array<std::uint8_t, 32>& material) {
  blake3_hasher h;
  blake3_hasher_init_derive_key(&h, context);
  blake3_hasher_update(&h, material.data(), material.size());
  std::array<std::uint8_t, 32> out;
  blake3_hasher_finalize(&h, out.data(), out.size());
  return out;
}

TEST(OrgAudienceDigest, IsTheDeriveKeyOutputOfTheOrganisationNotItsPlainHash) {
  const std::array<std::uint8_t, 32> zero{};
  std::array<std::uint8_t, 32> org;
  for (std::size_t i = 0; i < 32; ++i) org[i] = static_cast<std::uint8_t>(0xA0 + i);
  EXPECT_EQ(org_audience_digest(zero), reference_derive("nim.aycxfyx.dfy-sllqlawx.n7", zero));
  EXPECT_EQ(org_audience_digest(org), reference_derive("nim.aycxfyx.dfy-sllqlawx.n7", org));

  blake3_hasher plain;
  blake3_hasher_init(&plain);
  blake3_hasher_update(&plain, zero.data(), zero.size());
  std::array<std::uint8_t, 32> hashed;
  blake3_hasher_finalize(&plain, hashed.data(), hashed.size());
  EXPECT_NE(org_audience_digest(zero), hashed);
  EXPECT_NE(org_audience_digest(zero), org_audience_digest(org));
}

OrgAudienceKey key(std::uint8_t b, std::uint64_t subscriber = 7) {
  OrgAudienceKey k;
  k.audience.fill(b);
  k.subscriber = subscriber;
  return k;
}

TEST(OrgAudienceTables, CancelIfOwnerDropsOnlyTheSameOwnersPendingEntryWithNoActiveEntryOfThatOwner) {
  struct Case {
    const char* name;
    std::optional<std::uint64_t> active_owner;  // none: no active entry
    std::uint64_t pending_owner;
    std::uint64_t cancelling;
    bool pending_left;
  };
  const Case cases[] = {
      {"no active, same owner", std::nullopt, 5, 5, false},
      {"no active, other owner", std::nullopt, 5, 6, true},
      {"active of that owner", 5, 5, 5, true},
      {"active of another owner", 9, 5, 5, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OrgAudienceTables t;
    if (c.active_owner) t.put_active(key(1), ActiveAudience{{100, 0}, nullptr, *c.active_owner, 1, 0});
    t.put_pending(key(1), PendingAudience{c.pending_owner, {50, 0}, 1});
    t.put_pending(key(2), PendingAudience{c.cancelling, {40, 0}, 2});  // another key, never touched
    t.cancel_if_owner(key(1), c.cancelling);
    EXPECT_EQ(t.take_pending(key(1)).has_value(), c.pending_left);
    EXPECT_EQ(t.active_entry(key(1)).has_value(), c.active_owner.has_value());
    EXPECT_TRUE(t.take_pending(key(2)));
    EXPECT_TRUE(t.pending_by_time().empty()) << "the index follows the table";
  }
}

TEST(OrgAudienceTables, PendingIndexListsOldestFirstAndForgetsTakenAndReplacedEntries) {
  OrgAudienceTables t;
  t.put_pending(key(1), PendingAudience{1, {20, 5}, 0});
  t.put_pending(key(2), PendingAudience{1, {20, 4}, 0});
  t.put_pending(key(3), PendingAudience{1, {10, 999'999'999}, 0});
  t.put_pending(key(4), PendingAudience{1, {20, 4}, 0});  // same instant as key 2
  EXPECT_EQ(t.pending_by_time(), (std::vector{key(3), key(2), key(4), key(1)}));
  t.put_pending(key(3), PendingAudience{1, {30, 0}, 0});  // replaced: moves to the end
  auto taken = t.take_pending(key(2));
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->expires, (AudienceStamp{20, 4}));
  EXPECT_EQ(t.pending_by_time(), (std::vector{key(4), key(1), key(3)}));
  EXPECT_FALSE(t.take_pending(key(2)));
}

TEST(OrgAudienceTables, LeaseUpdatesCountTheirOutcomeOrCancelTheOwnersPendingEntry) {
  OrgAudienceTables t;
  auto record = std::make_shared<int>(3);
  t.put_active(key(1), ActiveAudience{{100, 500}, record, 5, 1, 0});
  t.put_pending(key(2), PendingAudience{5, {60, 0}, 0});
  t.put_pending(key(3), PendingAudience{6, {60, 0}, 0});

  t.apply_lease_update({key(1), 5, {100, 501}});          // later by 1 ns: extended
  t.apply_lease_update({key(1), 5, {100, 501}});          // equal: stale
  t.apply_lease_update({key(1), 5, {99, 999'999'999}});   // earlier: stale
  t.apply_lease_update({key(1), 6, {500, 0}});            // another owner: unchanged
  t.apply_lease_update({key(2), 5, {70, 0}});             // no active entry: the owner's pending entry goes
  t.apply_lease_update({key(3), 5, {70, 0}});             // ... another owner's stays

  EXPECT_EQ(t.stats().outcome(AudienceUpdateOutcome::Extended), 1u);
  EXPECT_EQ(t.stats().outcome(AudienceUpdateOutcome::Stale), 2u);
  EXPECT_EQ(t.stats().outcome(AudienceUpdateOutcome::OtherOwner), 1u);
  EXPECT_EQ(t.stats().cancellations.load(), 2u);
  auto active = t.active_entry(key(1));
  ASSERT_TRUE(active);
  EXPECT_EQ(active->expires, (AudienceStamp{100, 501}));
  EXPECT_EQ(active->owner, 5u);
  auto shorter = t.active_record(key(1));
  ASSERT_TRUE(shorter);
  EXPECT_EQ(shorter->first, record) << "the shared record is cloned, not copied";
  EXPECT_EQ(t.pending_by_time(), std::vector{key(3)});
}

TEST(OrgAudienceTables, MembershipGivesTheRevisionOfAMembersAudience) {
  OrgAudienceTables t;
  t.put_members(key(1), {10, 11}, 42);
  EXPECT_EQ(t.is_member(key(1), 11), std::optional<std::uint64_t>(42));
  EXPECT_FALSE(t.is_member(key(1), 12));
  EXPECT_FALSE(t.is_member(key(1, 8), 11)) << "the subscriber is part of the key";
}

TEST(OrgBindingSlots, IdsAreConsecutiveAndNeverWrap) {
  auto node = std::make_shared<int>(0);
  auto slots = std::make_shared<OrgBindingSlots>();
  auto a = open_binding_slot(slots, node);
  auto b = open_binding_slot(slots, node);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->id, 1u);
  EXPECT_EQ(b->id, 2u);
  EXPECT_EQ(a->slots, slots);
  EXPECT_EQ(a->node, node);

  auto nearly = std::make_shared<OrgBindingSlots>(std::numeric_limits<std::uint64_t>::max() - 1);
  auto last = open_binding_slot(nearly, node);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->id, std::numeric_limits<std::uint64_t>::max());
  for (int i = 0; i < 2; ++i) {
    auto refused = open_binding_slot(nearly, node);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), kBindingSlotsExhausted);
    EXPECT_EQ(refused.error(), 2);
  }
  EXPECT_EQ(nearly->stats()->refused.load(), 2u);
  EXPECT_EQ(slots->stats()->refused.load(), 0u);
}

}  // namespace sensing_org_audience_tables_test
}  // namespace zor::mesh::sensing

// ---- organisation-audience attestations ----

namespace zor::mesh {
namespace sensing_org_audience_tables_test {

identity::EntityKeypair seeded(std::uint8_t b) {
  std::array<std::uint8_t, 32> seed;
  seed.fill(b);
  return identity::EntityKeypair::from_seed(seed);
}

constexpr std::uint64_t kNow = 1'800'000'000;
constexpr std::uint64_t kSender = 9;

// One attestation and the context it is checked in; each case changes one.
struct AttestationCase {
  OrgAudienceAttestation msg;
  std::array<std::uint8_t, 32> sender_entity{};
  std::optional<std::array<std::uint8_t, 32>> owner_org;
  std::uint64_t skew_secs = 60;
  FloorView floors;
};

struct AttestationFixture {
  identity::EntityKeypair org = seeded(0x41);
  identity::EntityKeypair other_org = seeded(0x42);
  identity::EntityKeypair peer = seeded(0x43);

  identity::OrgCertificate cert(const identity::EntityKeypair& signer, std::uint64_t not_before,
                                std::uint64_t not_after, std::uint32_t generation = 4) const {
    identity::OrgCertificate c;
    c.org_id = signer.entity_id().bytes;
    c.member = peer.entity_id().bytes;
    c.not_before = not_before;
    c.not_after = not_after;
    c.generation = generation;
    c.extra = 77;
    c.signature = signer.sign(c.signing_bytes());
    return c;
  }
  OrgAudienceAttestation msg(identity::OrgCertificate c) const {
    OrgAudienceAttestation m;
    m.node = kSender;
    // The audience root of the issuer, computed independently of the check.
    blake3_hasher h;
    blake3_hasher_init_derive_key(&h, "nim.aycxfyx.dfy-sllqlawx.n7");
    blake3_hasher_update(&h, c.org_id.data(), c.org_id.size());
    blake3_hasher_finalize(&h, m.commitment.data(), m.commitment.size());
    m.cert = c;
    return m;
  }
  AttestationCase valid() const {
    AttestationCase a;
    a.msg = msg(cert(org, kNow - 100, kNow + 100));
    a.sender_entity = peer.entity_id().bytes;
    a.owner_org = org.entity_id().bytes;
    return a;
  }
};

Result<AcceptedOrgAudience, OrgAudienceRejection> check(const AttestationCase& a, OrgAudienceCounters& counters) {
  return check_org_audience_attestation(a.msg, kSender, a.sender_entity, a.owner_org, a.skew_secs, a.floors, kNow,
                                        counters);
}

TEST(OrgAudienceAttestation, AcceptsAMemberOfThisOrganisation) {
  AttestationFixture f;
  OrgAudienceCounters counters;
  const AttestationCase a = f.valid();
  auto accepted = check(a, counters);
  ASSERT_TRUE(accepted) << int(accepted.error().code);
  EXPECT_EQ(accepted->node, kSender);
  EXPECT_EQ(accepted->flag, 0);
  EXPECT_EQ(accepted->subject, f.peer.entity_id().bytes);
  EXPECT_EQ(accepted->issuer, f.org.entity_id().bytes);
  EXPECT_EQ(accepted->commitment, a.msg.commitment);
  EXPECT_EQ(accepted->not_before, kNow - 100);
  EXPECT_EQ(accepted->not_after, kNow + 100);
  for (std::uint8_t code = 13; code <= 19; ++code) EXPECT_EQ(counters.count(code), 0u) << int(code);
}

TEST(OrgAudienceAttestation, EachCheckRefusesWithItsCodeInOrderAndCountsIt) {
  AttestationFixture f;
  const std::array<std::uint8_t, 32> stranger = seeded(0x44).entity_id().bytes;
  const auto member_floor = floor_key(f.org.entity_id().bytes, f.peer.entity_id().bytes);
  struct Case {
    const char* name;
    std::function<void(AttestationCase&)> change;
    std::optional<OrgAudienceRejection> expect;  // none: accepted
  };
  const Case cases[] = {
      {"subject is another entity", [&](auto& a) { a.sender_entity = stranger; }, {{14, 0}}},
      {"subject wins over the named node",
       [&](auto& a) {
         a.sender_entity = stranger;
         a.msg.node = 10;
       },
       {{14, 0}}},
      {"names another node", [](auto& a) { a.msg.node = 10; }, {{13, 0}}},
      {"names another node, flagged",
       [](auto& a) {
         a.msg.node = 10;
         a.msg.flag = 1;
       },
       std::nullopt},
      {"this node has no organisation", [](auto& a) { a.owner_org.reset(); }, {{15, 0}}},
      {"issued by another organisation",
       [&](auto& a) { a.msg = f.msg(f.cert(f.other_org, kNow - 100, kNow + 100)); }, {{16, 0}}},
      {"skew 300 passes", [](auto& a) { a.skew_secs = 300; }, std::nullopt},
      {"skew 301", [](auto& a) { a.skew_secs = 301; }, {{17, 6}}},
      {"skew 301 with a bad signature",
       [](auto& a) {
         a.skew_secs = 301;
         a.msg.cert.signature[0] ^= 1;
       },
       {{17, 6}}},
      {"bad signature", [](auto& a) { a.msg.cert.signature[0] ^= 1; }, {{17, 2}}},
      {"reversed window", [&](auto& a) { a.msg = f.msg(f.cert(f.org, kNow, kNow)); }, {{17, 5}}},
      {"window one second over two years",
       [&](auto& a) { a.msg = f.msg(f.cert(f.org, kNow - 10, kNow - 10 + 63'072'001)); }, {{17, 4}}},
      {"not before now + skew passes", [&](auto& a) { a.msg = f.msg(f.cert(f.org, kNow + 60, kNow + 900)); },
       std::nullopt},
      {"not before now + skew + 1", [&](auto& a) { a.msg = f.msg(f.cert(f.org, kNow + 61, kNow + 900)); },
       {{17, 7}}},
      {"not after now - skew", [&](auto& a) { a.msg = f.msg(f.cert(f.org, kNow - 900, kNow - 60)); }, {{17, 8}}},
      {"not after now - skew + 1 passes", [&](auto& a) { a.msg = f.msg(f.cert(f.org, kNow - 900, kNow - 59)); },
       std::nullopt},
      {"floor equal to the generation passes", [&](auto& a) { a.floors[member_floor] = 4; }, std::nullopt},
      {"generation one below the floor", [&](auto& a) { a.floors[member_floor] = 5; }, {{18, 0}}},
      {"another member's floor does not apply",
       [&](auto& a) { a.floors[floor_key(f.org.entity_id().bytes, stranger)] = 9; }, std::nullopt},
      {"commitment of another organisation",
       [&](auto& a) { a.msg.commitment = sensing::org_audience_digest(f.other_org.entity_id().bytes); },
       {{19, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AttestationCase a = f.valid();
    c.change(a);
    OrgAudienceCounters counters;
    auto got = check(a, counters);
    if (!c.expect) {
      EXPECT_TRUE(got) << int(got.error().code) << "/" << int(got.error().detail);
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), *c.expect) << int(got.error().code) << "/" << int(got.error().detail);
    for (std::uint8_t code = 13; code <= 19; ++code)
      EXPECT_EQ(counters.count(code), code == c.expect->code ? 1u : 0u) << int(code);
  }
}

}  // namespace sensing_org_audience_tables_test
}  // namespace zor::mesh
