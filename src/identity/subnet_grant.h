#pragma once
// Subnet grants, issuer grants, credential sets and presentations: the
// credentials a subnet authority hands out and the proof a peer gives with
// them when it asks to be admitted into a subnet.
//
// SubnetGrant, 198 bytes (integers little-endian):
//   0 version | 1 authority (32) | 33 subnet u32 | 37 topology epoch u32 |
//   41 issuer key (32) | 73 subject entity id (32) | 105 rights u8 |
//   106 generation u32 | 110 not_before u64 | 118 not_after u64 |
//   126 opaque u64 (signed and carried, never interpreted here) |
//   134 signature (64)
//   signed: "zor.subnet.grant.v1" + bytes 0..134
// SubnetIssuerGrant, 158 bytes:
//   0 version | 1 authority (32) | 33 subnet u32 | 37 topology epoch u32 |
//   41 delegate key (32) | 73 rights u8 | 74 generation u32 |
//   78 not_before u64 | 86 not_after u64 | 94 signature by a root (64)
//   signed: "zor.subnet.issuer-grant.v1" + bytes 0..94
// SubnetCredentialSet, canonical form: 1 + grant (199 bytes), or
//   2 + issuer grant + grant (357 bytes); its id is keyed BLAKE2s-256 of
//   that form.
// SubnetPresentation, 238 bytes:
//   0 version | 1 subject (32) | 33 credential set id (32) |
//   65 session generation u64 | 73 verifier entity id (32) |
//   105 challenge (32) | 137 authority (32) | 169 subnet u32 | 173 rights u8 |
//   174 signature by the subject's key (64)
//   signed: "zor.subnet.presentation.v1" + bytes 0..174
// Times are Unix seconds. Rights are a set of the bits 1, 2 and 4.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/error.h"
#include "crypto/ed25519.h"
#include "identity/subnet_authority.h"
#include "identity/subnet_error.h"
#include "identity/subnet_id.h"

namespace zor::identity {

inline constexpr std::size_t kSubnetGrantLen = 198;
inline constexpr std::size_t kSubnetIssuerGrantLen = 158;
inline constexpr std::size_t kSubnetCredentialSetDirectLen = 1 + kSubnetGrantLen;
inline constexpr std::size_t kSubnetCredentialSetDelegatedLen = 1 + kSubnetIssuerGrantLen + kSubnetGrantLen;
inline constexpr std::size_t kSubnetPresentationLen = 238;
// No signed credential window may be wider than 30 days, whatever an
// authority's configured maximum.
inline constexpr std::uint64_t kSubnetMaxSignedWindowSecs = 2'592'000;
// How far a credential's window is stretched at both ends for clock skew.
inline constexpr std::uint64_t kSubnetClockSkewSecs = 60;

using SubnetEntityId = std::array<std::uint8_t, 32>;
using SubnetCredentialSetId = std::array<std::uint8_t, 32>;

struct SubnetGrant {
    std::uint8_t version = 1;
    SubnetAuthorityId authority{};
    SubnetId subnet;
    std::uint32_t topology_epoch = 0;
    SubnetRootKey issuer{};
    SubnetEntityId subject{};
    std::uint8_t rights = 0;
    std::uint32_t generation = 0;
    std::uint64_t not_before = 0;
    std::uint64_t not_after = 0;
    std::uint64_t opaque = 0;
    crypto::Ed25519Signature signature{};

    std::array<std::uint8_t, kSubnetGrantLen> encode() const;
    // Layout only (exactly 198 bytes); the field checks are the set's.
    static std::optional<SubnetGrant> decode(std::span<const std::uint8_t> bytes);
    std::vector<std::uint8_t> signed_message() const;

    // not_before below not_after (invalid_validity_window), window at most
    // 30 days (lifetime_too_wide), the issuer a valid key whose strict
    // signature check passes (invalid_signature).
    Result<void, SubnetErrorKind> verify_signature() const;

    friend bool operator==(const SubnetGrant&, const SubnetGrant&) = default;
};

struct SubnetIssuerGrant {
    std::uint8_t version = 1;
    SubnetAuthorityId authority{};
    SubnetId subnet;
    std::uint32_t topology_epoch = 0;
    SubnetRootKey delegate{};
    std::uint8_t rights = 0;
    std::uint32_t generation = 0;
    std::uint64_t not_before = 0;
    std::uint64_t not_after = 0;
    crypto::Ed25519Signature signature{};

    std::array<std::uint8_t, kSubnetIssuerGrantLen> encode() const;
    static std::optional<SubnetIssuerGrant> decode(std::span<const std::uint8_t> bytes);
    std::vector<std::uint8_t> signed_message() const;

    friend bool operator==(const SubnetIssuerGrant&, const SubnetIssuerGrant&) = default;
};

// What verification reads of the revocation floors. The node's floor tables
// implement it; the identity layer never holds floors itself.
class SubnetFloorView {
  public:
    // The highest revocation floor over `subnet` and all its ancestors, the
    // root included; 0 when none is set.
    virtual std::uint32_t effective_floor(const SubnetAuthorityId& authority, std::uint32_t topology_epoch,
                                          SubnetId subnet) const = 0;
    // How many revocation floors of the authority were applied; 0 before
    // the first.
    virtual std::uint64_t floor_revision(const SubnetAuthorityId& authority) const = 0;

  protected:
    ~SubnetFloorView() = default;
};

// What a verified credential set entitles its subject to.
struct SubnetVerifiedGrant {
    SubnetAuthorityId authority{};
    SubnetEntityId subject{};
    SubnetCredentialSetId credential_set_id{};
    std::uint64_t not_after = 0;
    std::uint64_t floor_revision = 0;
    SubnetId subnet;
    std::uint32_t topology_epoch = 0;
    std::uint32_t generation = 0;
    std::uint8_t rights = 0;
    bool delegated = false;  // the grant came through an issuer grant

    friend bool operator==(const SubnetVerifiedGrant&, const SubnetVerifiedGrant&) = default;
};

struct SubnetCredentialSet {
    std::optional<SubnetIssuerGrant> issuer;
    SubnetGrant grant;

    std::vector<std::uint8_t> encode() const;
    // invalid_format for an empty input, an unknown first byte, a length
    // other than 199 / 357 or a version other than 1; invalid_rights for
    // rights outside 1..7; invalid_validity_window when not_before is not
    // below not_after. The issuer grant is checked before the grant.
    static Result<SubnetCredentialSet, SubnetErrorKind> decode(std::span<const std::uint8_t> bytes);
    SubnetCredentialSetId id() const;

    // The full check against one configured authority, the node's current
    // topology epoch, the floors and the wall clock (`now`, Unix seconds).
    // No side effects.
    Result<SubnetVerifiedGrant, SubnetErrorKind> verify(const SubnetEntityId& expected_subject,
                                                        const SubnetAuthorityConfig& authority,
                                                        std::uint32_t topology_epoch, const SubnetFloorView& floors,
                                                        std::uint64_t now) const;

    friend bool operator==(const SubnetCredentialSet&, const SubnetCredentialSet&) = default;
};

// The credential set id of a canonical encoding, as sent.
SubnetCredentialSetId subnet_credential_set_id(std::span<const std::uint8_t> canonical);

struct SubnetPresentation {
    std::uint8_t version = 1;
    SubnetEntityId subject{};
    SubnetCredentialSetId credential_set_id{};
    std::uint64_t session_generation = 0;
    SubnetEntityId verifier{};
    std::array<std::uint8_t, 32> challenge{};
    SubnetAuthorityId authority{};
    SubnetId subnet;
    std::uint8_t rights = 0;
    crypto::Ed25519Signature signature{};

    std::array<std::uint8_t, kSubnetPresentationLen> encode() const;
    // Exactly 238 bytes, else nullopt.
    static std::optional<SubnetPresentation> decode(std::span<const std::uint8_t> bytes);
    std::vector<std::uint8_t> signed_message() const;
    // Strict check with the subject's key; a subject that is no valid key
    // is invalid_signature too.
    Result<void, SubnetErrorKind> verify_signature() const;

    friend bool operator==(const SubnetPresentation&, const SubnetPresentation&) = default;
};

// Whether `now` lies in [not_before - 60, not_after + 60), saturating at both
// ends: not_yet_valid before, expired at or after.
Result<void, SubnetErrorKind> subnet_window_current(std::uint64_t not_before, std::uint64_t not_after,
                                                    std::uint64_t now);

}  // namespace zor::identity
