#include "identity/org.h"

#include <algorithm>

#include "base/compact.h"
#include "crypto/blake3.h"
#include "identity/layout.h"

namespace zor::identity {

namespace {

constexpr std::string_view kGrantTag = "zor-org-capability-grant-v1";
constexpr std::string_view kCallContext = "zor-org-call-v1";
constexpr std::string_view kStreamCallContext = "zor-org-stream-call-v1";

OrgCertError err(OrgCertError::Kind k) { return OrgCertError{k}; }

// The 254 field bytes of a grant, after `prefix` (the tag for the signing
// bytes, nothing for the wire form).
template <size_t N>
FixedLayout<N> grant_fields(const OrgCapabilityGrant& g, std::string_view prefix) {
  FixedLayout<N> l;
  l.ascii(prefix)
      .bytes(g.grant_id)
      .bytes(g.issuer_org_key)
      .bytes(g.grantee)
      .bytes(g.third_key)
      .le(g.rights)
      .u8(static_cast<uint8_t>(static_cast<uint8_t>(g.target_kind) + 1))
      .bytes(g.target_id)
      .u8(g.discovery_binding ? 1 : 0);
  if (g.discovery_binding) {
    l.bytes(*g.discovery_binding);
  } else {
    l.zeros(64);
  }
  l.le(g.not_before).le(g.not_after).le(g.last_field);
  return l;
}

Bytes32 to_bytes32(const crypto::Key32& k) {
  Bytes32 out;
  std::copy(k.data(), k.data() + 32, out.begin());
  return out;
}

}  // namespace

std::string OrgCertError::display() const {
  static constexpr std::string_view kTexts[] = {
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
  return std::string(kTexts[static_cast<size_t>(kind)]);
}

std::array<uint8_t, kGrantSigningLen> OrgCapabilityGrant::signing_bytes() const {
  return grant_fields<kGrantSigningLen>(*this, kGrantTag).done();
}

std::array<uint8_t, kGrantWireLen> OrgCapabilityGrant::to_bytes() const {
  auto l = grant_fields<kGrantWireLen>(*this, {});
  l.bytes(signature);
  return l.done();
}

Result<OrgCapabilityGrant, OrgCertError> OrgCapabilityGrant::from_bytes(std::span<const uint8_t> b) {
  const auto bad = err(OrgCertError::Kind::InvalidWireFormat);
  if (b.size() != kGrantWireLen) return Err(bad);
  OrgCapabilityGrant g;
  size_t pos = 0;
  auto take = [&](std::span<uint8_t> out) {
    std::copy(b.begin() + pos, b.begin() + pos + out.size(), out.begin());
    pos += out.size();
  };
  take(g.grant_id);
  take(g.issuer_org_key);
  take(g.grantee);
  take(g.third_key);
  g.rights = load_le<uint32_t>(&b[pos]);
  pos += 4;
  const uint8_t kind = b[pos++];
  if (kind != 1 && kind != 2) return Err(bad);
  g.target_kind = static_cast<GrantTargetKind>(kind - 1);
  take(g.target_id);
  const uint8_t present = b[pos++];
  std::array<uint8_t, 64> binding{};
  take(binding);
  if (present == 1) {
    g.discovery_binding = binding;
  } else if (present != 0 || std::any_of(binding.begin(), binding.end(), [](uint8_t x) { return x != 0; })) {
    return Err(bad);
  }
  g.not_before = load_le<uint64_t>(&b[pos]);
  g.not_after = load_le<uint64_t>(&b[pos + 8]);
  g.last_field = load_le<uint64_t>(&b[pos + 16]);
  pos += 24;
  take(g.signature);
  return g;
}

Result<void, OrgCertError> verify_grant(const OrgCapabilityGrant& g) {
  using K = OrgCertError::Kind;
  if (g.not_before >= g.not_after) return Err(err(K::WindowEmpty));
  if (g.not_after - g.not_before > kMaxOrgCertTtlSecs) return Err(err(K::WindowTooLong));
  if (std::all_of(g.grant_id.begin(), g.grant_id.end(), [](uint8_t x) { return x == 0; })) {
    return Err(err(K::GrantIdZero));
  }
  if (g.rights == 0) return Err(err(K::EmptyRights));
  if (g.rights > kGrantRightsKnown) return Err(err(K::UnknownRights));
  if (((g.rights & kGrantRightDiscover) != 0) != g.discovery_binding.has_value()) {
    return Err(err(K::DiscoverBindingMismatch));
  }
  if (g.target_kind == GrantTargetKind::AnyNodeOwnedBy && g.target_id != g.issuer_org_key) {
    return Err(err(K::TargetOrgNotIssuer));
  }
  auto r = verify_entity_signature(EntityId{g.issuer_org_key}, g.signing_bytes(), g.signature);
  if (!r) {
    return Err(err(r.error().kind == EntityError::Kind::InvalidPublicKey ? K::InvalidOrgPublicKey
                                                                         : K::InvalidSignature));
  }
  return {};
}

std::array<uint8_t, kOrgProofFirstLen> OrgProofFirst::to_bytes() const {
  return FixedLayout<kOrgProofFirstLen>()
      .bytes(key_a)
      .bytes(key_b)
      .le(not_before)
      .le(not_after)
      .le(value_u32)
      .le(value_u64)
      .bytes(signature)
      .done();
}

std::array<uint8_t, kOrgProofSecondLen> OrgProofSecond::to_bytes() const {
  FixedLayout<kOrgProofSecondLen> l;
  l.bytes(key_a).bytes(key_b);
  if (tagged_value) {
    l.u8(1).bytes(*tagged_value);
  } else {
    l.u8(2).zeros(32);
  }
  l.le(not_before).le(not_after).le(value_u64).bytes(signature);
  return l.done();
}

void encode_component(const OrgProofFirst& c, std::vector<uint8_t>& out) { CompactWriter(out).write_bytes(c.to_bytes()); }

void encode_component(const OrgProofSecond& c, std::vector<uint8_t>& out) {
  CompactWriter(out).write_bytes(c.to_bytes());
}

void encode_component(const std::optional<OrgCapabilityGrant>& grant, std::vector<uint8_t>& out) {
  CompactWriter w(out);
  w.write_option_tag(grant.has_value());
  if (grant) w.write_bytes(grant->to_bytes());
}

Bytes32 component_hash(std::span<const uint8_t> encoded) { return crypto::blake3_hash(encoded); }

std::array<uint8_t, kOrgCallRecordLen> OrgCallRecord::canonical_bytes() const {
  return FixedLayout<kOrgCallRecordLen>()
      .bytes(field0)
      .bytes(caller.bytes)
      .bytes(field2)
      .bytes(field3)
      .le(value4)
      .bytes(field5)
      .le(value6)
      .bytes(first_component_hash)
      .bytes(second_component_hash)
      .bytes(grant_component_hash)
      .bytes(tail_a)
      .bytes(tail_b)
      .done();
}

std::array<uint8_t, kOrgStreamCallRecordLen> OrgStreamCallRecord::canonical_bytes() const {
  FixedLayout<kOrgStreamCallRecordLen> l;
  for (const auto& k : head) l.bytes(k);
  l.le(value4).bytes(field5).le(value6);
  for (const auto& k : keys) l.bytes(k);
  l.u8(flag).bytes(tail_a).bytes(tail_b);
  return l.done();
}

Bytes32 org_call_digest(const OrgCallRecord& record) {
  return to_bytes32(crypto::blake3_derive_key(kCallContext, record.canonical_bytes()));
}

Bytes32 org_stream_call_digest(const OrgStreamCallRecord& record) {
  return to_bytes32(crypto::blake3_derive_key(kStreamCallContext, record.canonical_bytes()));
}

Result<void, OrgCertError> verify_org_call(const OrgCallRecord& record, std::span<const uint8_t, 64> signature) {
  if (!verify_entity_signature(record.caller, org_call_digest(record), signature)) {
    return Err(err(OrgCertError::Kind::InvalidSignature));
  }
  return {};
}

}  // namespace zor::identity
