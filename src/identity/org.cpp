#include "identity/org.h"
#include "base/saturating.h"

#include <algorithm>

#include "base/compact.h"
#include "crypto/blake3.h"
#include "identity/layout.h"

namespace zor::identity {

namespace {

constexpr std::string_view kOrgGrantTag = "zor-org-capability-grant-v1";
constexpr std::string_view kCallContext = "zor-org-call-v1";
constexpr std::string_view kStreamCallContext = "zor-org-stream-call-v1";
constexpr std::string_view kCertTag = "bqt-yft-dpbp-p0";
constexpr std::string_view kDispatcherTag = "zor-org-dispatcher-grant-v1";
constexpr std::string_view kCapabilityContext = "nnx-iyx-dpxlrsmzlo-a5";

using K = OrgCertError::Kind;

OrgCertError err(OrgCertError::Kind k) { return OrgCertError{k}; }

bool all_zero(std::span<const uint8_t> b) {
  return std::all_of(b.begin(), b.end(), [](uint8_t x) { return x == 0; });
}

// A validity window's shape: not empty or reversed, at most `max_len`
// seconds long.
Result<void, OrgCertError> check_window(uint64_t not_before, uint64_t not_after, uint64_t max_len) {
  if (not_before >= not_after) return Err(err(K::WindowEmpty));
  if (not_after - not_before > max_len) return Err(err(K::WindowTooLong));
  return {};
}

// An organisation key's signature: InvalidOrgPublicKey for a key that is
// not a curve point, InvalidSignature for one that does not verify.
Result<void, OrgCertError> check_signed(const Bytes32& key, std::span<const uint8_t> msg, const Signature& sig) {
  auto r = verify_entity_signature(EntityId{key}, msg, sig);
  if (!r) {
    return Err(err(r.error().kind == EntityError::Kind::InvalidPublicKey ? K::InvalidOrgPublicKey
                                                                         : K::InvalidSignature));
  }
  return {};
}

// The window against `now` widened by `skew` on both sides (saturating).
Result<void, OrgCertError> check_time(uint64_t not_before, uint64_t not_after, uint64_t now, uint64_t skew) {
  const uint64_t earliest = not_before > skew ? not_before - skew : 0;
  if (now < earliest) return Err(err(K::NotYetValid));
  if (now >= saturating_add(not_after, skew)) return Err(err(K::Expired));
  return {};
}

// The order every `check_at` follows: the skew cap, the record's own
// checks (`verify`), then its window at `now`.
template <class Record, class Verify>
Result<void, OrgCertError> check_record_at(const Record& r, uint64_t now, uint64_t skew, Verify verify) {
  if (skew > kMaxTokenClockSkewSecs) return Err(err(K::SkewTooLarge));
  if (auto v = verify(r); !v) return v;
  return check_time(r.not_before, r.not_after, now, skew);
}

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
  return grant_fields<kGrantSigningLen>(*this, kOrgGrantTag).done();
}

std::array<uint8_t, kGrantWireLen> OrgCapabilityGrant::to_bytes() const {
  auto l = grant_fields<kGrantWireLen>(*this, {});
  l.bytes(signature);
  return l.done();
}

Result<OrgGrant, OrgCertError> OrgGrant::from_bytes(std::span<const uint8_t> b) {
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
  } else if (present != 0 || !all_zero(binding)) {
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
  if (auto w = check_window(g.not_before, g.not_after, kMaxOrgGrantWindowSecs); !w) return w;
  if (all_zero(g.grant_id)) return Err(err(K::GrantIdZero));
  if (g.rights == 0) return Err(err(K::EmptyRights));
  if (g.rights > kGrantRightsKnown) return Err(err(K::UnknownRights));
  if (((g.rights & kGrantRightDiscover) != 0) != g.discovery_binding.has_value()) {
    return Err(err(K::DiscoverBindingMismatch));
  }
  if (g.target_kind == GrantTargetKind::AnyNodeOwnedBy && g.target_id != g.issuer_org_key) {
    return Err(err(K::TargetOrgNotIssuer));
  }
  return check_signed(g.issuer_org_key, g.signing_bytes(), g.signature);
}

namespace {

// Left-to-right reader of a header value; every read fails before copying
// when the input is short.
class ProofReader {
 public:
  explicit ProofReader(std::span<const uint8_t> in) : in_(in) {}

  std::optional<uint64_t> varint() {
    uint64_t v = 0;
    for (int i = 0; i < 10; ++i) {
      if (pos_ >= in_.size()) return std::nullopt;
      const uint8_t b = in_[pos_++];
      const uint64_t group = b & 0x7f;
      // The tenth byte holds bit 63 only.
      if (i == 9 && group > 1) return std::nullopt;
      v |= group << (7 * i);
      if ((b & 0x80) == 0) return v;
    }
    return std::nullopt;
  }
  // A byte string whose declared length must equal `len`.
  std::optional<std::span<const uint8_t>> string_of(size_t len) {
    auto n = varint();
    if (!n || *n != len) return std::nullopt;
    return raw(len);
  }
  std::optional<std::span<const uint8_t>> raw(size_t len) {
    if (in_.size() - pos_ < len) return std::nullopt;
    auto out = in_.subspan(pos_, len);
    pos_ += len;
    return out;
  }
  std::optional<uint8_t> byte() {
    if (pos_ >= in_.size()) return std::nullopt;
    return in_[pos_++];
  }
  bool done() const { return pos_ == in_.size(); }

 private:
  std::span<const uint8_t> in_;
  size_t pos_ = 0;
};

std::optional<OrgAdmissionProof> decode_common(ProofReader& r) {
  OrgAdmissionProof p;
  auto cert = r.string_of(kOrgCertificateLen);
  if (!cert) return std::nullopt;
  p.certificate = *OrgCertificate::from_bytes(*cert);
  auto disp = r.string_of(kDispatcherGrantLen);
  if (!disp) return std::nullopt;
  auto d = DispatcherGrant::from_bytes(*disp);
  if (!d) return std::nullopt;
  p.dispatcher = *d;
  auto present = r.byte();
  if (!present || *present > 1) return std::nullopt;
  if (*present == 1) {
    auto gb = r.string_of(kGrantWireLen);
    if (!gb) return std::nullopt;
    auto g = OrgGrant::decode(*gb);
    if (!g) return std::nullopt;
    p.grant = std::move(g).value();
  }
  auto expiry = r.varint();
  if (!expiry) return std::nullopt;
  p.expiry_nanos = *expiry;
  auto sig = r.string_of(64);
  if (!sig) return std::nullopt;
  std::copy(sig->begin(), sig->end(), p.signature.begin());
  return p;
}

void encode_common(const OrgAdmissionProof& p, std::vector<uint8_t>& out) {
  CompactWriter w(out);
  w.write_bytes(p.certificate.to_bytes());
  w.write_bytes(p.dispatcher.to_bytes());
  w.write_option_tag(p.grant.has_value());
  if (p.grant) w.write_bytes(p.grant->to_bytes());
  w.write_varint(p.expiry_nanos);
  w.write_bytes(p.signature);
}

}  // namespace

Result<OrgGrant, OrgCertError> OrgGrant::decode(std::span<const uint8_t> b) {
  if (b.size() != kGrantWireLen) return Err(err(K::InvalidWireFormat));
  if (all_zero(b.subspan(0, 32))) return Err(err(K::GrantIdZero));
  const uint32_t rights = load_le<uint32_t>(&b[128]);
  if (rights == 0) return Err(err(K::EmptyRights));
  if (rights > kGrantRightsKnown) return Err(err(K::UnknownRights));
  auto g = from_bytes(b);  // target kind and binding form
  if (!g) return g;
  if (((g->rights & kGrantRightDiscover) != 0) != g->discovery_binding.has_value()) {
    return Err(err(K::DiscoverBindingMismatch));
  }
  if (g->target_kind == GrantTargetKind::AnyNodeOwnedBy && g->target_id != g->issuer_org_key) {
    return Err(err(K::TargetOrgNotIssuer));
  }
  return g;
}

Result<void, OrgCertError> OrgGrant::check_at(uint64_t now_secs, uint64_t skew_secs) const {
  return check_record_at(*this, now_secs, skew_secs, [](const OrgGrant& g) { return verify_grant(g); });
}

std::array<uint8_t, kOrgCertificateSigningLen> OrgCertificate::signing_bytes() const {
  return FixedLayout<kOrgCertificateSigningLen>()
      .ascii(kCertTag)
      .bytes(org_id)
      .bytes(member)
      .le(not_before)
      .le(not_after)
      .le(generation)
      .le(extra)
      .done();
}

std::array<uint8_t, kOrgCertificateLen> OrgCertificate::to_bytes() const {
  return FixedLayout<kOrgCertificateLen>()
      .bytes(org_id)
      .bytes(member)
      .le(not_before)
      .le(not_after)
      .le(generation)
      .le(extra)
      .bytes(signature)
      .done();
}

std::optional<OrgCertificate> OrgCertificate::from_bytes(std::span<const uint8_t> b) {
  if (b.size() != kOrgCertificateLen) return std::nullopt;
  OrgCertificate c;
  std::copy(b.begin(), b.begin() + 32, c.org_id.begin());
  std::copy(b.begin() + 32, b.begin() + 64, c.member.begin());
  c.not_before = load_le<uint64_t>(&b[64]);
  c.not_after = load_le<uint64_t>(&b[72]);
  c.generation = load_le<uint32_t>(&b[80]);
  c.extra = load_le<uint64_t>(&b[84]);
  std::copy(b.begin() + 92, b.end(), c.signature.begin());
  return c;
}

Result<void, OrgCertError> OrgCertificate::verify_signature() const {
  if (auto w = check_window(not_before, not_after, kMaxOrgCertTtlSecs); !w) return w;
  return check_signed(org_id, signing_bytes(), signature);
}

Result<void, OrgCertError> OrgCertificate::check_at(uint64_t now_secs, uint64_t skew_secs) const {
  return check_record_at(*this, now_secs, skew_secs, [](const OrgCertificate& c) { return c.verify_signature(); });
}

namespace {
template <size_t N>
FixedLayout<N> dispatcher_fields(const DispatcherGrant& d, std::string_view prefix) {
  FixedLayout<N> l;
  l.ascii(prefix).bytes(d.org_id).bytes(d.member);
  if (d.capability) {
    l.u8(1).bytes(*d.capability);
  } else {
    l.u8(2).zeros(32);
  }
  l.le(d.not_before).le(d.not_after).le(d.extra);
  return l;
}
}  // namespace

std::array<uint8_t, kDispatcherGrantSigningLen> DispatcherGrant::signing_bytes() const {
  return dispatcher_fields<kDispatcherGrantSigningLen>(*this, kDispatcherTag).done();
}

std::array<uint8_t, kDispatcherGrantLen> DispatcherGrant::to_bytes() const {
  auto l = dispatcher_fields<kDispatcherGrantLen>(*this, {});
  l.bytes(signature);
  return l.done();
}

std::optional<DispatcherGrant> DispatcherGrant::from_bytes(std::span<const uint8_t> b) {
  if (b.size() != kDispatcherGrantLen) return std::nullopt;
  DispatcherGrant d;
  std::copy(b.begin(), b.begin() + 32, d.org_id.begin());
  std::copy(b.begin() + 32, b.begin() + 64, d.member.begin());
  const auto cap = b.subspan(65, 32);
  if (b[64] == 1) {
    Bytes32 c;
    std::copy(cap.begin(), cap.end(), c.begin());
    d.capability = c;
  } else if (b[64] != 2 || !all_zero(cap)) {
    return std::nullopt;
  }
  d.not_before = load_le<uint64_t>(&b[97]);
  d.not_after = load_le<uint64_t>(&b[105]);
  d.extra = load_le<uint64_t>(&b[113]);
  std::copy(b.begin() + 121, b.end(), d.signature.begin());
  return d;
}

Result<void, OrgCertError> DispatcherGrant::verify() const {
  if (auto w = check_window(not_before, not_after, kMaxOrgGrantWindowSecs); !w) return w;
  return check_signed(org_id, signing_bytes(), signature);
}

Result<void, OrgCertError> DispatcherGrant::check_at(uint64_t now_secs, uint64_t skew_secs) const {
  return check_record_at(*this, now_secs, skew_secs, [](const DispatcherGrant& d) { return d.verify(); });
}

std::optional<OrgAdmissionProof> OrgAdmissionProof::decode_call(std::span<const uint8_t> value) {
  if (value.size() > kMaxAdmissionProofLen) return std::nullopt;
  ProofReader r(value);
  return decode_common(r);
}

std::optional<OrgAdmissionProof> OrgAdmissionProof::decode_stream_call(std::span<const uint8_t> value) {
  if (value.size() > kMaxAdmissionProofLen) return std::nullopt;
  ProofReader r(value);
  auto p = decode_common(r);
  if (!p) return std::nullopt;
  auto kind = r.byte();
  auto binding = r.raw(32);
  if (!kind || !binding || !r.done() || *kind < 1 || *kind > 3) return std::nullopt;
  p->stream_kind = *kind;
  std::copy(binding->begin(), binding->end(), p->session_binding.begin());
  return p;
}

std::vector<uint8_t> OrgAdmissionProof::encode_call() const {
  std::vector<uint8_t> out;
  encode_common(*this, out);
  return out;
}

std::vector<uint8_t> OrgAdmissionProof::encode_stream_call() const {
  std::vector<uint8_t> out;
  encode_common(*this, out);
  out.push_back(stream_kind);
  out.insert(out.end(), session_binding.begin(), session_binding.end());
  return out;
}

bool org_proof_is_fresh(uint64_t expiry_nanos, uint64_t now_nanos, uint64_t skew_secs) {
  const uint64_t skew_nanos = skew_secs > UINT64_MAX / 1'000'000'000ull ? UINT64_MAX : skew_secs * 1'000'000'000ull;
  if (now_nanos >= saturating_add(expiry_nanos, skew_nanos)) return false;
  return expiry_nanos <= saturating_add(saturating_add(now_nanos, kMaxProofLifetimeNanos), skew_nanos);
}

Bytes32 org_capability_digest(std::string_view text) {
  return to_bytes32(crypto::blake3_derive_key(
      kCapabilityContext, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size())));
}

OrgCallBinding OrgCallBinding::build(const OrgAdmissionProof& proof, const Bytes32& provider_org,
                                     const Bytes32& provider_node, uint64_t call_id, const Bytes32& capability,
                                     const Bytes32& request_digest) {
  OrgCallBinding b;
  b.dispatcher_org = proof.dispatcher.org_id;
  b.caller = proof.certificate.member;
  b.provider_org = provider_org;
  b.provider_node = provider_node;
  b.call_id = call_id;
  b.capability = capability;
  b.expiry_nanos = proof.expiry_nanos;
  b.certificate_hash = crypto::blake3_hash(proof.certificate.to_bytes());
  b.dispatcher_hash = crypto::blake3_hash(proof.dispatcher.to_bytes());
  if (proof.grant) b.grant_hash = crypto::blake3_hash(proof.grant->to_bytes());
  b.request_digest = request_digest;
  return b;
}

namespace {
template <size_t N>
FixedLayout<N> binding_fields(const OrgCallBinding& b) {
  FixedLayout<N> l;
  l.bytes(b.dispatcher_org)
      .bytes(b.caller)
      .bytes(b.provider_org)
      .bytes(b.provider_node)
      .le(b.call_id)
      .bytes(b.capability)
      .le(b.expiry_nanos)
      .bytes(b.certificate_hash)
      .bytes(b.dispatcher_hash)
      .bytes(b.grant_hash)
      .bytes(b.request_digest);
  return l;
}
}  // namespace

std::array<uint8_t, kOrgCallRecordLen> OrgCallBinding::to_bytes() const {
  return binding_fields<kOrgCallRecordLen>(*this).done();
}

Bytes32 OrgCallBinding::digest() const { return to_bytes32(crypto::blake3_derive_key(kCallContext, to_bytes())); }

bool OrgCallBinding::verify(std::span<const uint8_t, 64> signature) const {
  return static_cast<bool>(verify_entity_signature(EntityId{caller}, digest(), signature));
}

OrgStreamCallBinding OrgStreamCallBinding::build(const OrgAdmissionProof& proof, const Bytes32& provider_org,
                                                 const Bytes32& provider_node, uint64_t call_id,
                                                 const Bytes32& capability, const Bytes32& request_digest) {
  OrgStreamCallBinding b;
  b.call = OrgCallBinding::build(proof, provider_org, provider_node, call_id, capability, request_digest);
  b.stream_kind = proof.stream_kind;
  b.session_binding = proof.session_binding;
  return b;
}

std::array<uint8_t, kOrgStreamCallRecordLen> OrgStreamCallBinding::to_bytes() const {
  auto l = binding_fields<kOrgStreamCallRecordLen>(call);
  l.u8(stream_kind).bytes(session_binding);
  return l.done();
}

Bytes32 OrgStreamCallBinding::digest() const {
  return to_bytes32(crypto::blake3_derive_key(kStreamCallContext, to_bytes()));
}

bool OrgStreamCallBinding::verify(std::span<const uint8_t, 64> signature) const {
  return static_cast<bool>(verify_entity_signature(EntityId{call.caller}, digest(), signature));
}

}  // namespace zor::identity
