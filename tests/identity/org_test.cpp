#include "identity/org.h"

#include <gtest/gtest.h>

#include "crypto/blake3.h"
#include "test_keys.h"

namespace zor::identity {
namespace {

using namespace testing;
using OK = OrgCertError::Kind;

constexpr uint64_t kNow = 1700000000;

Bytes32 filled(uint8_t b) {
  Bytes32 x;
  x.fill(b);
  return x;
}

// A DISCOVER grant signed by the RFC 8032 test-1 key as organisation.
OrgCapabilityGrant signed_grant(std::function<void(OrgCapabilityGrant&)> edit = {}) {
  auto org = keypair_a();
  OrgCapabilityGrant g;
  g.grant_id = filled(0x01);
  g.issuer_org_key = org.entity_id().bytes;
  g.grantee = filled(0x02);
  g.third_key = filled(0x03);
  g.rights = kGrantRightDiscover;
  g.target_kind = GrantTargetKind::Node;
  g.target_id = filled(0x04);
  std::array<uint8_t, 64> binding;
  binding.fill(0x05);
  g.discovery_binding = binding;
  g.not_before = kNow;
  g.not_after = kNow + 3600;
  g.last_field = 0x0102030405060708ull;
  if (edit) edit(g);
  g.signature = org.sign(g.signing_bytes());
  return g;
}

TEST(OrgGrant, SigningBytesAndWireLayout) {
  const auto g = signed_grant();
  std::string fields;
  for (int i = 0; i < 32; ++i) fields += "01";
  fields += std::string(kPublicA);
  for (int i = 0; i < 32; ++i) fields += "02";
  for (int i = 0; i < 32; ++i) fields += "03";
  fields += "01000000";  // rights
  fields += "01";        // target kind: index 0 + 1
  for (int i = 0; i < 32; ++i) fields += "04";
  fields += "01";  // binding present
  for (int i = 0; i < 64; ++i) fields += "05";
  fields += "00f1536500000000" "10ff536500000000" "0807060504030201";
  ASSERT_EQ(fields.size(), 2 * kGrantFieldsLen);
  EXPECT_EQ(hex_encode(g.signing_bytes()), hex_encode(std::string_view("zor-org-capability-grant-v1")) + fields);
  EXPECT_EQ(hex_encode(g.to_bytes()), fields + hex_encode(g.signature));
  EXPECT_EQ(OrgCapabilityGrant::from_bytes(g.to_bytes()).value(), g);
  EXPECT_TRUE(verify_grant(g));

  // Absent binding: flag 0 and 64 zero bytes; AnyNodeOwnedBy writes kind 2.
  auto h = signed_grant([](auto& x) {
    x.rights = 2;
    x.discovery_binding.reset();
    x.target_kind = GrantTargetKind::AnyNodeOwnedBy;
    x.target_id = x.issuer_org_key;
  });
  const auto hb = h.to_bytes();
  EXPECT_EQ(hb[132], 2);
  EXPECT_EQ(hb[165], 0);
  EXPECT_TRUE(std::all_of(hb.begin() + 166, hb.begin() + 230, [](uint8_t b) { return b == 0; }));
  EXPECT_TRUE(verify_grant(h));
  EXPECT_EQ(OrgCapabilityGrant::from_bytes(hb).value(), h);
}

TEST(OrgGrant, WireFormRefusals) {
  const auto good = signed_grant().to_bytes();
  std::vector<uint8_t> shorter(good.begin(), good.end() - 1);
  EXPECT_EQ(OrgCapabilityGrant::from_bytes(shorter).error().kind, OK::InvalidWireFormat);
  auto bad_kind = good;
  bad_kind[132] = 3;
  EXPECT_EQ(OrgCapabilityGrant::from_bytes(bad_kind).error().kind, OK::InvalidWireFormat);
  auto bad_flag = good;
  bad_flag[165] = 2;
  EXPECT_EQ(OrgCapabilityGrant::from_bytes(bad_flag).error().kind, OK::InvalidWireFormat);
  auto absent_nonzero = good;
  absent_nonzero[165] = 0;  // binding bytes are still 0x05
  EXPECT_EQ(OrgCapabilityGrant::from_bytes(absent_nonzero).error().kind, OK::InvalidWireFormat);
}

TEST(OrgGrant, VerifyOrderTable) {
  struct Case {
    const char* name;
    std::function<void(OrgCapabilityGrant&)> edit;  // applied before signing
    std::function<void(OrgCapabilityGrant&)> after;  // applied after signing
    std::optional<OK> want;
  };
  const Case cases[] = {
      {"window exactly 30 days", [](auto& g) { g.not_after = g.not_before + kMaxOrgGrantWindowSecs; }, {}, std::nullopt},
      {"window one second longer", [](auto& g) { g.not_after = g.not_before + kMaxOrgGrantWindowSecs + 1; }, {},
       OK::WindowTooLong},
      {"empty window", [](auto& g) { g.not_after = g.not_before; }, {}, OK::WindowEmpty},
      {"empty window before zero id",
       [](auto& g) {
         g.not_after = g.not_before - 1;
         g.grant_id = {};
       },
       {}, OK::WindowEmpty},
      {"zero grant id", [](auto& g) { g.grant_id = {}; }, {}, OK::GrantIdZero},
      {"empty rights", [](auto& g) { g.rights = 0; }, {}, OK::EmptyRights},
      {"unknown rights", [](auto& g) { g.rights = 4; }, {}, OK::UnknownRights},
      {"discover without binding", [](auto& g) { g.discovery_binding.reset(); }, {}, OK::DiscoverBindingMismatch},
      {"binding without discover", [](auto& g) { g.rights = 2; }, {}, OK::DiscoverBindingMismatch},
      {"AnyNodeOwnedBy another org",
       [](auto& g) { g.target_kind = GrantTargetKind::AnyNodeOwnedBy; }, {}, OK::TargetOrgNotIssuer},
      {"org key not a point", {}, [](auto& g) { g.issuer_org_key = not_a_point().bytes; }, OK::InvalidOrgPublicKey},
      {"field changed after signing", {}, [](auto& g) { g.last_field ^= 1; }, OK::InvalidSignature},
      {"grantee changed after signing", {}, [](auto& g) { g.grantee[0] ^= 1; }, OK::InvalidSignature},
      {"signature changed", {}, [](auto& g) { g.signature[0] ^= 1; }, OK::InvalidSignature},
  };
  for (const auto& c : cases) {
    auto g = signed_grant(c.edit);
    if (c.after) c.after(g);
    auto r = verify_grant(g);
    if (c.want) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().kind, *c.want) << c.name;
    } else {
      EXPECT_TRUE(r) << c.name;
    }
  }
}

TEST(OrgCertError, Texts) {
  const char* texts[] = {
      "invalid wire format",
      "invalid org public key",
      "invalid signature",
      "certificate TTL is zero",
      "certificate validity window exceeds MAX_ORG_CERT_TTL_SECS",
      "certificate validity window is zero or reversed (not_after <= not_before)",
      "clock-skew tolerance exceeds MAX_TOKEN_CLOCK_SKEW_SECS",
      "certificate not yet valid",
      "certificate expired",
      "revocation bundle exceeds MAX_REVOCATION_FLOORS_PER_BUNDLE",
      "revocation bundle floors are not in canonical order",
      "grant_id zero is reserved (owner-audience sentinel)",
      "grant violates rights ⊇ DISCOVER ⇔ discovery binding present",
      "grant rights carry unknown bits",
      "grant rights are empty",
      "grant AnyNodeOwnedBy target org is not the issuer org (permanently unusable)",
  };
  for (size_t i = 0; i < std::size(texts); ++i) {
    EXPECT_EQ(OrgCertError{static_cast<OK>(i)}.display(), texts[i]);
  }
}

TEST(OrgComponents, CompactForms) {
  OrgProofFirst first;
  first.key_a = filled(1);
  first.key_b = filled(2);
  first.not_before = 3;
  first.not_after = 4;
  first.value_u32 = 5;
  first.value_u64 = 6;
  first.signature.fill(7);
  std::vector<uint8_t> out{0xee};  // bytes already there stay in front
  encode_component(first, out);
  ASSERT_EQ(out.size(), 1 + 2 + kOrgProofFirstLen);
  EXPECT_EQ(hex_encode(std::span(out).first(3)), "ee9c01");
  EXPECT_EQ(hex_encode(std::span(out).subspan(3 + 64, 28)),
            "0300000000000000" "0400000000000000" "05000000" "0600000000000000");

  OrgProofSecond second;
  second.tagged_value = filled(9);
  out.clear();
  encode_component(second, out);
  ASSERT_EQ(out.size(), 2 + kOrgProofSecondLen);
  EXPECT_EQ(hex_encode(std::span(out).first(2)), "b901");
  EXPECT_EQ(out[2 + 64], 1);
  EXPECT_EQ(out[2 + 65], 9);
  second.tagged_value.reset();
  out.clear();
  encode_component(second, out);
  EXPECT_EQ(out[2 + 64], 2);
  EXPECT_TRUE(std::all_of(out.begin() + 67, out.begin() + 99, [](uint8_t b) { return b == 0; }));

  out.clear();
  encode_component(std::optional<OrgCapabilityGrant>{}, out);
  EXPECT_EQ(hex_encode(out), "00");
  out.clear();
  const auto g = signed_grant();
  encode_component(std::optional<OrgCapabilityGrant>(g), out);
  ASSERT_EQ(out.size(), 1 + 2 + kGrantWireLen);
  EXPECT_EQ(hex_encode(std::span(out).first(3)), "01be02");
  EXPECT_EQ(component_hash(out), crypto::blake3_hash(out));
}

OrgCallRecord call_record() {
  OrgCallRecord r;
  r.field0 = filled(1);
  r.caller = keypair_a().entity_id();
  r.field2 = filled(2);
  r.field3 = filled(3);
  r.value4 = 4;
  r.field5 = filled(5);
  r.value6 = 6;
  r.first_component_hash = filled(7);
  r.second_component_hash = filled(8);
  r.grant_component_hash = filled(9);
  r.tail_a.fill(10);
  r.tail_b.fill(11);
  return r;
}

TEST(OrgCall, DigestGolden) {
  // BLAKE3 derive-key over the 304-byte record (checked with b3sum).
  const auto rec = call_record();
  EXPECT_EQ(hex_encode(org_call_digest(rec)), "d4fcfb596a8323889aa8f898dbd65daa3094ceb43cd5dae135a9f164275e0530");
  // The same bytes under the stream-call context differ.
  EXPECT_EQ(hex_encode(crypto::blake3_derive_key("zor-org-stream-call-v1", rec.canonical_bytes()).span()),
            "8385eeade6dc177deba4487a20b530ee383a63d995d39f5debea4ad59afe4ebd");

  OrgStreamCallRecord s;
  for (int i = 0; i < 4; ++i) s.head[i] = filled(static_cast<uint8_t>(1 + i));
  s.value4 = 5;
  s.field5 = filled(6);
  s.value6 = 7;
  for (int i = 0; i < 4; ++i) s.keys[i] = filled(static_cast<uint8_t>(8 + i));
  s.flag = 12;
  s.tail_a.fill(13);
  s.tail_b.fill(14);
  EXPECT_EQ(hex_encode(org_stream_call_digest(s)), "fdd6f02fbfa4aefb301c96789777f405e065e70d28eab4d688cd8f14603d11f6");
}

TEST(OrgCall, CallerSignsTheDigest) {
  auto rec = call_record();
  const auto sig = keypair_a().sign(org_call_digest(rec));
  EXPECT_TRUE(verify_org_call(rec, sig));
  auto changed = rec;
  changed.value6 = 7;
  EXPECT_EQ(verify_org_call(changed, sig).error().kind, OK::InvalidSignature);
  auto not_point = rec;
  not_point.caller = not_a_point();
  EXPECT_EQ(verify_org_call(not_point, sig).error().kind, OK::InvalidSignature);
}

}  // namespace
}  // namespace zor::identity
