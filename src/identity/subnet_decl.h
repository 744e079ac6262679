#pragma once
// The subnet declarations the entry layers hand to a node, from their text
// form (hex keys, level lists) to their binary form: authority declarations,
// the checks on a configured list of them, named exports and boundary
// inventories. Every failure is a local-configuration SubnetErrorKind; the
// first failure ends a conversion and nothing partial is returned.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "identity/subnet_authority.h"
#include "identity/subnet_error.h"
#include "identity/subnet_id.h"

namespace zor::identity {

// One declaration as the entry layers read it.
struct SubnetAuthorityDto {
    std::string authority_hex;             // 64 hex digits, either case
    std::vector<std::string> root_hexes;   // each 64 hex digits
    std::uint64_t maximum_grant_lifetime_secs = 0;
};

// The declaration's binary form (the configured authority). A bad hex field
// is invalid_id_hex; the lifetime is copied unchecked and an empty root list
// is accepted here (the list check refuses both).
Result<SubnetAuthorityConfig, SubnetErrorKind> parse_subnet_authority(const SubnetAuthorityDto& decl);

// The checks on a whole configured list, declaration by declaration, first
// failure wins: an authority equal to an earlier one is duplicate_authority,
// no roots is empty_authority_roots, a root repeated within one declaration
// is duplicate_authority_root, a lifetime of 0 is zero_grant_lifetime.
Result<void, SubnetErrorKind> check_subnet_authorities(std::span<const SubnetAuthorityConfig> authorities);

// Exactly 64 hex digits (either case) as 32 bytes, else invalid_id_hex.
Result<SubnetAuthorityId, SubnetErrorKind> parse_subnet_id_hex(std::string_view hex);

// A path of at most four level bytes packed into a SubnetId, first level in
// the most significant byte, missing levels 0; more levels is path_too_deep.
Result<SubnetId, SubnetErrorKind> subnet_id_from_path(std::span<const std::uint8_t> levels);

enum class SubnetExportAccess : std::uint8_t { SameOrganisation, Granted };

// One named export as the configuration gives it.
struct SubnetExportDto {
    std::string name;
    std::string access;  // "same_org" / "sameOrg" / "granted"
    std::string authority_hex;
    std::vector<std::uint8_t> path;  // level bytes, outermost first
    std::uint32_t topology_epoch = 0;
};

struct SubnetNamedExport {
    std::string name;
    SubnetExportAccess access = SubnetExportAccess::SameOrganisation;
    SubnetAuthorityId authority{};
    SubnetId subnet;
    std::uint32_t topology_epoch = 0;

    // access (invalid_access), then the authority (invalid_id_hex), then
    // the path (path_too_deep); the epoch is copied. The name's rules
    // (not empty, unique) belong to the list that holds the export.
    static Result<SubnetNamedExport, SubnetErrorKind> from_dto(const SubnetExportDto& dto);

    friend bool operator==(const SubnetNamedExport&, const SubnetNamedExport&) = default;
};

// A node's protected boundary inventory as the entry layer reads it.
struct SubnetBoundaryDto {
    std::string authority_hex;
    std::uint32_t topology_epoch = 0;
    std::vector<std::vector<std::uint8_t>> boundaries;  // level bytes, outermost first
};

struct SubnetBoundaryDecl {
    SubnetAuthorityId authority{};
    std::uint32_t topology_epoch = 0;
    std::vector<SubnetId> boundaries;  // in the order given

    friend bool operator==(const SubnetBoundaryDecl&, const SubnetBoundaryDecl&) = default;
};

// The authority (invalid_id_hex), then each boundary in order
// (path_too_deep).
Result<SubnetBoundaryDecl, SubnetErrorKind> parse_subnet_boundary_decl(const SubnetBoundaryDto& dto);

}  // namespace zor::identity
