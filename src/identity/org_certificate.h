#pragma once
// OrgCertificate: an organisation's signed statement that an entity is its
// member, from a generation on, within a validity window.
//
// Wire form, 156 bytes (integers little-endian):
//   0 org id (the organisation's ed25519 key, 32) | 32 member entity id (32) |
//   64 not_before u64 | 72 not_after u64 | 80 generation u32 |
//   84 opaque u64 (signed, not interpreted) | 92 signature by the org (64)
// Signed message, 107 bytes: "bqt-yft-dpbp-p0" + bytes 0..92.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/error.h"
#include "identity/org.h"

namespace zor::identity {

inline constexpr std::size_t kOrgCertificateLen = 156;
// The longest validity window a certificate may carry: two years.
inline constexpr std::uint64_t kMaxOrgCertificateWindowSecs = 63'072'000;
// The most clock skew a verifier may allow.
inline constexpr std::uint64_t kMaxOrgCertificateSkewSecs = 300;

struct OrgCertificate {
    Bytes32 org_id{};
    Bytes32 member{};
    std::uint64_t not_before = 0;
    std::uint64_t not_after = 0;
    std::uint32_t generation = 0;
    std::uint64_t opaque = 0;
    Signature signature{};

    std::array<std::uint8_t, kOrgCertificateLen> to_bytes() const;
    // InvalidWireFormat unless exactly 156 bytes.
    static Result<OrgCertificate, OrgCertError> from_bytes(std::span<const std::uint8_t> bytes);
    std::vector<std::uint8_t> signed_message() const;

    // The window (empty or reversed: WindowEmpty; above two years:
    // WindowTooLong), the org key (InvalidOrgPublicKey) and the signature
    // (InvalidSignature).
    Result<void, OrgCertError> verify_signature() const;

    // verify_signature, then the skew (above 300: SkewTooLarge), then the
    // time: now below not_before - skew is NotYetValid, now at or after
    // not_after + skew is Expired (both saturating).
    Result<void, OrgCertError> verify(std::uint64_t now, std::uint64_t skew_secs) const;

    friend bool operator==(const OrgCertificate&, const OrgCertificate&) = default;
};

}  // namespace zor::identity
