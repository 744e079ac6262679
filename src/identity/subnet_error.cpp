#include "identity/subnet_error.h"

#include <array>

namespace zor::identity {
namespace {

// Indexed by the kind's value.
constexpr std::array<std::string_view, kSubnetErrorKindCount> kNames = {
    "unknown_authority",
    "wrong_subject",
    "wrong_authority",
    "wrong_topology_epoch",
    "scope_not_ancestor",
    "invalid_rights",
    "expired",
    "not_yet_valid",
    "lifetime_too_wide",
    "revoked",
    "issuer_not_authorized",
    "issuer_attenuation_broadened",
    "right_not_granted",
    "wrong_session",
    "wrong_verifier",
    "wrong_challenge",
    "identity_pin_conflict",
    "too_many_gateway_contexts",
    "mixed_gateway_epochs",
    "invalid_signature",
    "invalid_format",
    "invalid_validity_window",
    "clock_skew_too_large",
    "state_not_persisted",
    "empty_export_name",
    "duplicate_export_name",
    "unknown_export_name",
    "empty_authority_roots",
    "duplicate_authority_root",
    "duplicate_authority",
    "zero_grant_lifetime",
    "invalid_id_hex",
    "path_too_deep",
    "invalid_path_level",
    "invalid_access",
};

}  // namespace

std::string_view subnet_error_kind_name(SubnetErrorKind kind) noexcept {
    const auto i = static_cast<std::size_t>(kind);
    // An out-of-range value can only come from a cast the caller did not
    // check; name it rather than read past the table.
    return i < kNames.size() ? kNames[i] : std::string_view("unknown");
}

void write_subnet_error_kind_name(SubnetErrorKind kind, std::string& out) { out += subnet_error_kind_name(kind); }

std::string display(SubnetErrorKind kind) {
    std::string out = "subnet:";
    write_subnet_error_kind_name(kind, out);
    return out;
}

std::optional<SubnetErrorKind> subnet_error_kind_from_byte(std::uint8_t b) noexcept {
    if (b >= kSubnetErrorKindCount) return std::nullopt;
    return static_cast<SubnetErrorKind>(b);
}

}  // namespace zor::identity
