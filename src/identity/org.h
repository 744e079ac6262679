// Organisation signing domains and record encodings: the byte strings that
// organisation capability grants and organisation calls sign or hash, each
// bound to its own domain, the checks a grant must pass, and the compact
// forms of the admission proof components carried in a call.
//
// Capability grant fields, in encoding order (254 bytes):
//   grant id 32 | issuer org key 32 | grantee key 32 | third key 32 |
//   rights u32 LE | target kind u8 (index + 1) | target id 32 |
//   binding present u8 | discovery binding 64 (zeros when absent) |
//   not_before u64 LE | not_after u64 LE | last field u64 LE
// Signed payload (281 bytes): "zor-org-capability-grant-v1" + those 254 bytes.
// Wire form (318 bytes): the 254 bytes + the 64-byte signature (no tag).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "identity/entity.h"

namespace zor::identity {

// Longest validity window of a membership certificate (730 days).
inline constexpr uint64_t kMaxOrgCertTtlSecs = 63072000;
// Longest validity window of a dispatcher grant and of a capability grant
// (30 days).
inline constexpr uint64_t kMaxOrgGrantWindowSecs = 2592000;
// Largest clock-skew tolerance a credential check accepts, seconds.
inline constexpr uint64_t kMaxTokenClockSkewSecs = 300;
inline constexpr uint32_t kGrantRightDiscover = 1;
inline constexpr uint32_t kGrantRightsKnown = 0x3;
inline constexpr size_t kGrantFieldsLen = 254;
inline constexpr size_t kGrantSigningLen = 281;
inline constexpr size_t kGrantWireLen = 318;
inline constexpr size_t kOrgCallRecordLen = 304;
inline constexpr size_t kOrgStreamCallRecordLen = 337;

using Bytes32 = std::array<uint8_t, 32>;

struct OrgCertError {
  enum class Kind : uint8_t {
    InvalidWireFormat,
    InvalidOrgPublicKey,
    InvalidSignature,
    TtlZero,
    WindowTooLong,
    WindowEmpty,
    SkewTooLarge,
    NotYetValid,
    Expired,
    TooManyRevocationFloors,
    FloorsNotCanonical,
    GrantIdZero,
    DiscoverBindingMismatch,
    UnknownRights,
    EmptyRights,
    TargetOrgNotIssuer,
  };
  Kind kind = Kind::InvalidWireFormat;

  std::string display() const;
  friend bool operator==(const OrgCertError&, const OrgCertError&) = default;
};

enum class GrantTargetKind : uint8_t {
  Node = 0,            // one node
  AnyNodeOwnedBy = 1,  // any node owned by the target organisation
};

struct OrgGrant {
  Bytes32 grant_id{};
  Bytes32 issuer_org_key{};
  Bytes32 grantee{};
  Bytes32 third_key{};
  uint32_t rights = 0;
  GrantTargetKind target_kind = GrantTargetKind::Node;
  Bytes32 target_id{};
  std::optional<std::array<uint8_t, 64>> discovery_binding;
  uint64_t not_before = 0;
  uint64_t not_after = 0;
  uint64_t last_field = 0;
  Signature signature{};

  std::array<uint8_t, kGrantSigningLen> signing_bytes() const;
  std::array<uint8_t, kGrantWireLen> to_bytes() const;
  // InvalidWireFormat for a wrong length, a target kind other than 1 or 2, a
  // presence byte other than 0 or 1, or an absent binding with non-zero bytes.
  static Result<OrgGrant, OrgCertError> from_bytes(std::span<const uint8_t> bytes);
  // The checked decoder, in this order: length (InvalidWireFormat), zero
  // grant id, empty rights, unknown rights, target kind and binding form
  // (InvalidWireFormat), DISCOVER <=> binding, organisation target that is
  // not the issuer. The signature is not checked here.
  static Result<OrgGrant, OrgCertError> decode(std::span<const uint8_t> bytes);
  // Skew cap, then `verify_grant`, then the window against `now_secs`.
  Result<void, OrgCertError> check_at(uint64_t now_secs, uint64_t skew_secs) const;

  friend bool operator==(const OrgGrant&, const OrgGrant&) = default;
};
using OrgCapabilityGrant = OrgGrant;
using OrgCredentialError = OrgCertError;

// Window, grant id, rights, DISCOVER <=> binding, AnyNodeOwnedBy target, then
// the signature over the signing bytes with the issuer org key.
Result<void, OrgCertError> verify_grant(const OrgCapabilityGrant& grant);

// ---------------------------------------------------------------------------
// Organisation admission: the membership certificate, the dispatcher grant,
// the admission proof carried in the "zor-org-admission" request header and
// the call bindings the caller signs.

inline constexpr size_t kOrgCertificateLen = 156;
inline constexpr size_t kOrgCertificateSigningLen = 107;
inline constexpr size_t kDispatcherGrantLen = 185;
inline constexpr size_t kDispatcherGrantSigningLen = 148;
inline constexpr size_t kMaxAdmissionProofLen = 1024;
// A proof lives at most this long past the verifier's clock, nanoseconds.
inline constexpr uint64_t kMaxProofLifetimeNanos = 30'000'000'000ull;

// The membership certificate: org_id 32 | member 32 | not_before u64 |
// not_after u64 | generation u32 | extra u64 | signature 64 (LE integers).
// Signed message: "bqt-yft-dpbp-p0" + the first 92 bytes.
struct OrgCertificate {
  Bytes32 org_id{};
  Bytes32 member{};
  uint64_t not_before = 0;  // seconds since the Unix epoch
  uint64_t not_after = 0;   // seconds since the Unix epoch
  uint32_t generation = 0;
  uint64_t extra = 0;  // signed, carried, not interpreted here
  Signature signature{};

  std::array<uint8_t, kOrgCertificateSigningLen> signing_bytes() const;
  std::array<uint8_t, kOrgCertificateLen> to_bytes() const;
  // Fields as laid out; only the length is checked.
  static std::optional<OrgCertificate> from_bytes(std::span<const uint8_t> bytes);
  // Window (WindowEmpty, WindowTooLong), org key, signature.
  Result<void, OrgCertError> verify_signature() const;
  // Skew cap, `verify_signature`, then the window against `now_secs`.
  Result<void, OrgCertError> check_at(uint64_t now_secs, uint64_t skew_secs) const;

  friend bool operator==(const OrgCertificate&, const OrgCertificate&) = default;
};

// The dispatcher grant: org_id 32 | member 32 | capability tag u8 (1
// present, 2 absent) | capability digest 32 (zeros when absent) |
// not_before u64 | not_after u64 | extra u64 | signature 64.
// Signed message: "zor-org-dispatcher-grant-v1" + the first 121 bytes.
struct DispatcherGrant {
  Bytes32 org_id{};
  Bytes32 member{};
  std::optional<Bytes32> capability;
  uint64_t not_before = 0;
  uint64_t not_after = 0;
  uint64_t extra = 0;
  Signature signature{};

  std::array<uint8_t, kDispatcherGrantSigningLen> signing_bytes() const;
  std::array<uint8_t, kDispatcherGrantLen> to_bytes() const;
  // None for a wrong length, a tag other than 1 or 2, or tag 2 with
  // non-zero capability bytes.
  static std::optional<DispatcherGrant> from_bytes(std::span<const uint8_t> bytes);
  // Window (WindowEmpty, WindowTooLong), org key, signature.
  Result<void, OrgCertError> verify() const;
  Result<void, OrgCertError> check_at(uint64_t now_secs, uint64_t skew_secs) const;

  friend bool operator==(const DispatcherGrant&, const DispatcherGrant&) = default;
};

// The admission proof. Call form: cert, dispatcher grant, optional grant,
// expiry varint (ns since the epoch), signature; bytes after the signature
// are ignored. Stream-call form adds the stream kind (1..3) and the raw
// 32-byte session binding, and nothing may follow.
struct OrgAdmissionProof {
  OrgCertificate certificate;
  DispatcherGrant dispatcher;
  std::optional<OrgGrant> grant;
  uint64_t expiry_nanos = 0;
  Signature signature{};
  uint8_t stream_kind = 0;  // stream-call form only
  Bytes32 session_binding{};  // stream-call form only

  static std::optional<OrgAdmissionProof> decode_call(std::span<const uint8_t> value);
  static std::optional<OrgAdmissionProof> decode_stream_call(std::span<const uint8_t> value);
  std::vector<uint8_t> encode_call() const;
  std::vector<uint8_t> encode_stream_call() const;
};

// Freshness of a proof's expiry against the verifier's wall clock, both in
// nanoseconds since the epoch: now < expiry + skew and expiry <= now + 30 s
// + skew, additions saturating.
bool org_proof_is_fresh(uint64_t expiry_nanos, uint64_t now_nanos, uint64_t skew_secs);

// The digest naming a capability text (for an RPC service "zrpc:" + name):
// BLAKE3 derive-key under "nnx-iyx-dpxlrsmzlo-a5".
Bytes32 org_capability_digest(std::string_view text);

// What the caller signs for a unary call (304 bytes) and for a stream call
// (337 bytes, adding the stream kind and the session binding).
struct OrgCallBinding {
  Bytes32 dispatcher_org{};
  Bytes32 caller{};
  Bytes32 provider_org{};
  Bytes32 provider_node{};
  uint64_t call_id = 0;
  Bytes32 capability{};
  uint64_t expiry_nanos = 0;
  Bytes32 certificate_hash{};
  Bytes32 dispatcher_hash{};
  Bytes32 grant_hash{};  // zeros when the proof carries no grant
  Bytes32 request_digest{};

  static OrgCallBinding build(const OrgAdmissionProof& proof, const Bytes32& provider_org,
                              const Bytes32& provider_node, uint64_t call_id, const Bytes32& capability,
                              const Bytes32& request_digest);
  std::array<uint8_t, kOrgCallRecordLen> to_bytes() const;
  Bytes32 digest() const;
  bool verify(std::span<const uint8_t, 64> signature) const;
};

struct OrgStreamCallBinding {
  OrgCallBinding call;
  uint8_t stream_kind = 0;
  Bytes32 session_binding{};

  static OrgStreamCallBinding build(const OrgAdmissionProof& proof, const Bytes32& provider_org,
                                    const Bytes32& provider_node, uint64_t call_id, const Bytes32& capability,
                                    const Bytes32& request_digest);
  std::array<uint8_t, kOrgStreamCallRecordLen> to_bytes() const;
  Bytes32 digest() const;
  bool verify(std::span<const uint8_t, 64> signature) const;
};

}  // namespace zor::identity
