#pragma once
// SubnetErrorKind: the one small code every refusal of the subnet machinery
// is reported as.
//
// The numeric values are part of the admission wire format (the result byte of
// an admission answer), so they never change: 0..23 are the reason codes of
// fact, grant, credential-set and presentation checks, 24..34 the kinds raised
// while a node reads its own subnet configuration. Success is never a kind;
// where one byte carries both, kSubnetSuccessByte (255) means success.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zor::identity {

enum class SubnetErrorKind : std::uint8_t {
    UnknownAuthority = 0,
    WrongSubject = 1,
    WrongAuthority = 2,
    WrongTopologyEpoch = 3,
    ScopeNotAncestor = 4,
    InvalidRights = 5,
    Expired = 6,
    NotYetValid = 7,
    LifetimeTooWide = 8,
    Revoked = 9,
    IssuerNotAuthorized = 10,
    IssuerAttenuationBroadened = 11,
    RightNotGranted = 12,
    WrongSession = 13,
    WrongVerifier = 14,
    WrongChallenge = 15,
    IdentityPinConflict = 16,
    TooManyGatewayContexts = 17,
    MixedGatewayEpochs = 18,
    InvalidSignature = 19,
    InvalidFormat = 20,
    InvalidValidityWindow = 21,
    ClockSkewTooLarge = 22,
    StateNotPersisted = 23,
    // Local configuration kinds.
    EmptyExportName = 24,
    DuplicateExportName = 25,
    UnknownExportName = 26,
    EmptyAuthorityRoots = 27,
    DuplicateAuthorityRoot = 28,
    DuplicateAuthority = 29,
    ZeroGrantLifetime = 30,
    InvalidIdHex = 31,
    PathTooDeep = 32,
    InvalidPathLevel = 33,
    InvalidAccess = 34,
};

inline constexpr std::uint8_t kSubnetErrorKindCount = 35;
// The result byte that means admitted / verified.
inline constexpr std::uint8_t kSubnetSuccessByte = 255;

// The kind's bare snake_case name ("unknown_authority").
std::string_view subnet_error_kind_name(SubnetErrorKind kind) noexcept;

// Appends the bare name, without the "subnet:" prefix (the floor-store replay
// refusal text uses this form).
void write_subnet_error_kind_name(SubnetErrorKind kind, std::string& out);

// "subnet:{name}".
std::string display(SubnetErrorKind kind);

// The kind a byte names: 0..34. Every other byte, including the success byte
// 255, is not a kind.
std::optional<SubnetErrorKind> subnet_error_kind_from_byte(std::uint8_t b) noexcept;

inline std::uint8_t to_byte(SubnetErrorKind kind) noexcept { return static_cast<std::uint8_t>(kind); }

}  // namespace zor::identity
