#include "identity/org.h"

#include <gtest/gtest.h>

#include "crypto/blake3.h"
#include "test_keys.h"

namespace zor::identity {
namespace org_test {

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

// The call bindings' digests, over bytes filled by position (the goldens
// checked with b3sum --derive-key).
OrgCallBinding positional_call() {
  OrgCallBinding b;
  b.dispatcher_org = filled(1);
  b.caller = keypair_a().entity_id().bytes;
  b.provider_org = filled(2);
  b.provider_node = filled(3);
  b.call_id = 4;
  b.capability = filled(5);
  b.expiry_nanos = 6;
  b.certificate_hash = filled(7);
  b.dispatcher_hash = filled(8);
  b.grant_hash = filled(9);
  std::fill(b.request_digest.begin(), b.request_digest.begin() + 16, 10);
  std::fill(b.request_digest.begin() + 16, b.request_digest.end(), 11);
  return b;
}

TEST(OrgCall, DigestGolden) {
  const auto call = positional_call();
  EXPECT_EQ(hex_encode(call.digest()), "d4fcfb596a8323889aa8f898dbd65daa3094ceb43cd5dae135a9f164275e0530");
  // The same bytes under the stream-call context differ.
  EXPECT_EQ(hex_encode(crypto::blake3_derive_key("zor-org-stream-call-v1", call.to_bytes()).span()),
            "8385eeade6dc177deba4487a20b530ee383a63d995d39f5debea4ad59afe4ebd");

  OrgStreamCallBinding s;
  s.call.dispatcher_org = filled(1);
  s.call.caller = filled(2);
  s.call.provider_org = filled(3);
  s.call.provider_node = filled(4);
  s.call.call_id = 5;
  s.call.capability = filled(6);
  s.call.expiry_nanos = 7;
  s.call.certificate_hash = filled(8);
  s.call.dispatcher_hash = filled(9);
  s.call.grant_hash = filled(10);
  s.call.request_digest = filled(11);
  s.stream_kind = 12;
  std::fill(s.session_binding.begin(), s.session_binding.begin() + 16, 13);
  std::fill(s.session_binding.begin() + 16, s.session_binding.end(), 14);
  EXPECT_EQ(hex_encode(s.digest()), "fdd6f02fbfa4aefb301c96789777f405e065e70d28eab4d688cd8f14603d11f6");
}

TEST(OrgCall, CallerSignsTheDigest) {
  const auto call = positional_call();
  const auto sig = keypair_a().sign(call.digest());
  EXPECT_TRUE(call.verify(sig));
  auto changed = call;
  changed.expiry_nanos = 7;
  EXPECT_FALSE(changed.verify(sig));
  auto not_point = call;
  not_point.caller = not_a_point().bytes;
  EXPECT_FALSE(not_point.verify(sig));
}

}  // namespace org_test
}  // namespace zor::identity
