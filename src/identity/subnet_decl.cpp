#include "identity/subnet_decl.h"

namespace zor::identity {
namespace {

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

Result<SubnetAuthorityId, SubnetErrorKind> parse_subnet_id_hex(std::string_view hex) {
    SubnetAuthorityId out{};
    if (hex.size() != 2 * out.size()) return Err(SubnetErrorKind::InvalidIdHex);
    for (std::size_t i = 0; i < out.size(); ++i) {
        const int hi = hex_digit(hex[2 * i]);
        const int lo = hex_digit(hex[2 * i + 1]);
        if (hi < 0 || lo < 0) return Err(SubnetErrorKind::InvalidIdHex);
        out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
    return out;
}

Result<SubnetId, SubnetErrorKind> subnet_id_from_path(std::span<const std::uint8_t> levels) {
    if (levels.size() > 4) return Err(SubnetErrorKind::PathTooDeep);
    return SubnetId::from_levels(levels);
}

Result<SubnetAuthorityConfig, SubnetErrorKind> parse_subnet_authority(const SubnetAuthorityDto& decl) {
    SubnetAuthorityConfig out;
    auto authority = parse_subnet_id_hex(decl.authority_hex);
    if (!authority) return Err(authority.error());
    out.authority = *authority;
    out.roots.reserve(decl.root_hexes.size());
    for (const std::string& h : decl.root_hexes) {
        auto root = parse_subnet_id_hex(h);
        if (!root) return Err(root.error());
        out.roots.push_back(*root);
    }
    out.maximum_grant_lifetime_secs = decl.maximum_grant_lifetime_secs;
    return out;
}

Result<void, SubnetErrorKind> check_subnet_authorities(std::span<const SubnetAuthorityConfig> authorities) {
    for (std::size_t i = 0; i < authorities.size(); ++i) {
        const SubnetAuthorityConfig& a = authorities[i];
        for (std::size_t j = 0; j < i; ++j)
            if (authorities[j].authority == a.authority) return Err(SubnetErrorKind::DuplicateAuthority);
        if (a.roots.empty()) return Err(SubnetErrorKind::EmptyAuthorityRoots);
        for (std::size_t r = 0; r < a.roots.size(); ++r)
            for (std::size_t s = 0; s < r; ++s)
                if (a.roots[s] == a.roots[r]) return Err(SubnetErrorKind::DuplicateAuthorityRoot);
        if (a.maximum_grant_lifetime_secs == 0) return Err(SubnetErrorKind::ZeroGrantLifetime);
    }
    return {};
}

Result<SubnetNamedExport, SubnetErrorKind> SubnetNamedExport::from_dto(const SubnetExportDto& dto) {
    SubnetNamedExport out;
    out.name = dto.name;
    if (dto.access == "same_org" || dto.access == "sameOrg")
        out.access = SubnetExportAccess::SameOrganisation;
    else if (dto.access == "granted")
        out.access = SubnetExportAccess::Granted;
    else
        return Err(SubnetErrorKind::InvalidAccess);
    auto authority = parse_subnet_id_hex(dto.authority_hex);
    if (!authority) return Err(authority.error());
    out.authority = *authority;
    auto subnet = subnet_id_from_path(dto.path);
    if (!subnet) return Err(subnet.error());
    out.subnet = *subnet;
    out.topology_epoch = dto.topology_epoch;
    return out;
}

Result<SubnetBoundaryDecl, SubnetErrorKind> parse_subnet_boundary_decl(const SubnetBoundaryDto& dto) {
    SubnetBoundaryDecl out;
    auto authority = parse_subnet_id_hex(dto.authority_hex);
    if (!authority) return Err(authority.error());
    out.authority = *authority;
    out.topology_epoch = dto.topology_epoch;
    out.boundaries.reserve(dto.boundaries.size());
    for (const auto& path : dto.boundaries) {
        auto id = subnet_id_from_path(path);
        if (!id) return Err(id.error());
        out.boundaries.push_back(*id);
    }
    return out;
}

}  // namespace zor::identity
