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
#include <vector>

#include "base/error.h"
#include "identity/entity.h"

namespace zor::identity {

inline constexpr uint64_t kMaxOrgCertTtlSecs = 2592000;  // 30 days
inline constexpr uint32_t kGrantRightDiscover = 1;
inline constexpr uint32_t kGrantRightsKnown = 0x3;
inline constexpr size_t kGrantFieldsLen = 254;
inline constexpr size_t kGrantSigningLen = 281;
inline constexpr size_t kGrantWireLen = 318;
inline constexpr size_t kOrgCallRecordLen = 304;
inline constexpr size_t kOrgStreamCallRecordLen = 337;
inline constexpr size_t kOrgProofFirstLen = 156;
inline constexpr size_t kOrgProofSecondLen = 185;

using Bytes32 = std::array<uint8_t, 32>;
using Bytes16 = std::array<uint8_t, 16>;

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

struct OrgCapabilityGrant {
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
  static Result<OrgCapabilityGrant, OrgCertError> from_bytes(std::span<const uint8_t> bytes);

  friend bool operator==(const OrgCapabilityGrant&, const OrgCapabilityGrant&) = default;
};

// Window, grant id, rights, DISCOVER <=> binding, AnyNodeOwnedBy target, then
// the signature over the signing bytes with the issuer org key.
Result<void, OrgCertError> verify_grant(const OrgCapabilityGrant& grant);

// The first admission proof component, 156 bytes: two keys, validity window,
// u32, u64, signature.
struct OrgProofFirst {
  Bytes32 key_a{};
  Bytes32 key_b{};
  uint64_t not_before = 0;
  uint64_t not_after = 0;
  uint32_t value_u32 = 0;
  uint64_t value_u64 = 0;
  Signature signature{};

  std::array<uint8_t, kOrgProofFirstLen> to_bytes() const;
};

// The second admission proof component, 185 bytes: two keys, a tagged
// 32-byte value (tag 1 and the value, or tag 2 and 32 zero bytes), validity
// window, u64, signature.
struct OrgProofSecond {
  Bytes32 key_a{};
  Bytes32 key_b{};
  std::optional<Bytes32> tagged_value;
  uint64_t not_before = 0;
  uint64_t not_after = 0;
  uint64_t value_u64 = 0;
  Signature signature{};

  std::array<uint8_t, kOrgProofSecondLen> to_bytes() const;
};

// The compact forms carried in a call: a length-prefixed byte string (two
// LEB128 bytes for these sizes), and for the optional grant a presence byte
// first. Appended to `out`.
void encode_component(const OrgProofFirst& c, std::vector<uint8_t>& out);
void encode_component(const OrgProofSecond& c, std::vector<uint8_t>& out);
void encode_component(const std::optional<OrgCapabilityGrant>& grant, std::vector<uint8_t>& out);

// Plain BLAKE3 of a component's encoded bytes, as the call records hold it.
Bytes32 component_hash(std::span<const uint8_t> encoded);

// The organisation call record, canonical form of 304 bytes. Fields are
// named by position; their meaning belongs to organisation admission.
struct OrgCallRecord {
  Bytes32 field0{};
  EntityId caller;  // signs the call
  Bytes32 field2{};
  Bytes32 field3{};
  uint64_t value4 = 0;
  Bytes32 field5{};
  uint64_t value6 = 0;
  Bytes32 first_component_hash{};
  Bytes32 second_component_hash{};
  Bytes32 grant_component_hash{};
  Bytes16 tail_a{};
  Bytes16 tail_b{};

  std::array<uint8_t, kOrgCallRecordLen> canonical_bytes() const;
};

// The organisation stream-call record, canonical form of 337 bytes.
struct OrgStreamCallRecord {
  std::array<Bytes32, 4> head{};
  uint64_t value4 = 0;
  Bytes32 field5{};
  uint64_t value6 = 0;
  std::array<Bytes32, 4> keys{};
  uint8_t flag = 0;
  Bytes16 tail_a{};
  Bytes16 tail_b{};

  std::array<uint8_t, kOrgStreamCallRecordLen> canonical_bytes() const;
};

// BLAKE3 derive-key under "zor-org-call-v1" / "zor-org-stream-call-v1" over
// the canonical bytes.
Bytes32 org_call_digest(const OrgCallRecord& record);
Bytes32 org_stream_call_digest(const OrgStreamCallRecord& record);
// The caller's signature over the call digest; InvalidSignature (2) for a
// caller key that is not a curve point as for a failing signature.
Result<void, OrgCertError> verify_org_call(const OrgCallRecord& record, std::span<const uint8_t, 64> signature);

}  // namespace zor::identity
