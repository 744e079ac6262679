#pragma once
// SubnetControlFact: a signed statement of a subnet authority, as decoded
// from its wire frame.
//
// Frame (integers little-endian, offsets from the first byte):
//   0   kind      1 descriptor, 2 gateway advertisement, 3 export policy,
//                 4 revocation floor, 5 subject floor
//   1   version   always 1
//   2   authority id (32)
//   34  subnet (u32)
//   38  topology epoch (u32)
//   42  signer (32): the ed25519 key that signed; must be an authority root
//   74  kind body (below)
//   ..  ed25519 signature (64), last
// Bodies and total lengths:
//   1: revision u64, opaque u64                                   154 bytes
//   2: opaque 32 bytes, opaque u64, revision u64, not_before u64,
//      not_after u64                                              202 bytes
//   3: n u8 (<= 16), n entries u64, revision u64, not_before u64,
//      not_after u64                                        163 + 8n bytes
//   4: floor u32, revision u64, opaque u64                        158 bytes
//   5: subject (32), rights u8 (1..7), floor u32, revision u64,
//      opaque u64                                                 191 bytes
// The signed message is the kind's domain tag followed by the frame from
// offset 1 up to the signature (everything but the kind byte and the
// signature). Opaque fields are signed and carried but never interpreted
// here; their meaning is the authority's.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "crypto/ed25519.h"
#include "identity/subnet_authority.h"
#include "identity/subnet_error.h"
#include "identity/subnet_id.h"

namespace zor::identity {

enum class SubnetFactKind : std::uint8_t {
    Descriptor = 1,
    GatewayAdvertisement = 2,
    ExportPolicy = 3,
    RevocationFloor = 4,
    SubjectFloor = 5,
};

// The name reported to the host: "descriptor", "gateway_advertisement",
// "export_policy", "revocation_floor", "subject_floor".
std::string_view subnet_fact_kind_name(SubnetFactKind kind) noexcept;

inline constexpr std::uint8_t kSubnetFactVersion = 1;
inline constexpr std::size_t kSubnetFactHeadLen = 74;
inline constexpr std::size_t kSubnetFactSignatureLen = 64;
inline constexpr std::size_t kSubnetDescriptorLen = 154;
inline constexpr std::size_t kSubnetGatewayAdLen = 202;
inline constexpr std::size_t kSubnetExportPolicyBaseLen = 163;  // plus 8 per entry
inline constexpr std::size_t kSubnetExportPolicyMaxEntries = 16;
inline constexpr std::size_t kSubnetRevocationFloorLen = 158;
inline constexpr std::size_t kSubnetSubjectFloorLen = 191;

// Right bits a subject floor may name.
inline constexpr std::uint8_t kSubnetRightBits[3] = {1, 2, 4};

struct SubnetDescriptorBody {
    std::uint64_t revision = 0;
    std::uint64_t opaque = 0;
    friend bool operator==(const SubnetDescriptorBody&, const SubnetDescriptorBody&) = default;
};

struct SubnetGatewayAdBody {
    std::array<std::uint8_t, 32> opaque32{};
    std::uint64_t opaque = 0;
    std::uint64_t revision = 0;
    std::uint64_t not_before = 0;  // Unix seconds
    std::uint64_t not_after = 0;   // Unix seconds, strictly after not_before
    friend bool operator==(const SubnetGatewayAdBody&, const SubnetGatewayAdBody&) = default;
};

struct SubnetExportPolicyBody {
    std::vector<std::uint64_t> entries;  // at most 16, in frame order
    std::uint64_t revision = 0;
    std::uint64_t not_before = 0;
    std::uint64_t not_after = 0;
    friend bool operator==(const SubnetExportPolicyBody&, const SubnetExportPolicyBody&) = default;
};

struct SubnetRevocationFloorBody {
    std::uint32_t floor = 0;  // lowest credential generation still accepted
    std::uint64_t revision = 0;
    std::uint64_t opaque = 0;
    friend bool operator==(const SubnetRevocationFloorBody&, const SubnetRevocationFloorBody&) = default;
};

struct SubnetSubjectFloorBody {
    std::array<std::uint8_t, 32> subject{};  // entity id the floor applies to
    std::uint8_t rights = 0;                 // set of the bits 1, 2, 4; 1..7
    std::uint32_t floor = 0;
    std::uint64_t revision = 0;
    std::uint64_t opaque = 0;
    friend bool operator==(const SubnetSubjectFloorBody&, const SubnetSubjectFloorBody&) = default;
};

// Alternative i holds the body of kind i + 1.
using SubnetFactBody = std::variant<SubnetDescriptorBody, SubnetGatewayAdBody, SubnetExportPolicyBody,
                                    SubnetRevocationFloorBody, SubnetSubjectFloorBody>;

struct SubnetControlFact {
    SubnetAuthorityId authority{};
    SubnetId subnet;
    std::uint32_t topology_epoch = 0;
    SubnetRootKey signer{};
    SubnetFactBody body;
    crypto::Ed25519Signature signature{};

    SubnetFactKind kind() const noexcept { return static_cast<SubnetFactKind>(body.index() + 1); }

    // Decodes one frame. invalid_format for an empty frame, a kind outside
    // 1..5, a version other than 1, or a length other than the kind's (for
    // an export policy: a count above 16 or a length other than 163 + 8n);
    // invalid_validity_window for a gateway advertisement or export policy
    // whose not_before is not strictly below not_after; invalid_rights for a
    // subject floor whose rights are not 1..7. Reads never pass the frame.
    static Result<SubnetControlFact, SubnetErrorKind> decode(std::span<const std::uint8_t> frame);

    // The exact wire frame; decode(encode()) gives the fact back.
    std::vector<std::uint8_t> encode() const;

    // The kind's domain tag followed by the frame from offset 1 up to the
    // signature: what the signer signed.
    std::vector<std::uint8_t> signed_message() const;

    friend bool operator==(const SubnetControlFact&, const SubnetControlFact&) = default;
};

// The domain tag of a kind ("zor.subnet.floor.v1", ...).
std::string_view subnet_fact_domain_tag(SubnetFactKind kind) noexcept;

// Checks a decoded fact against the configured authority it names: the
// fact's authority must be that authority's (wrong_authority); the authority
// must have roots (unknown_authority); the signer must be one of them
// (issuer_not_authorized); the signature must verify strictly with the
// signer's key over signed_message() (invalid_signature, also for a signer
// that is not a valid ed25519 point).
Result<void, SubnetErrorKind> verify_subnet_fact(const SubnetControlFact& fact,
                                                 const SubnetAuthorityConfig& authority);

}  // namespace zor::identity
