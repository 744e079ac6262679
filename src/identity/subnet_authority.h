#pragma once
// SubnetAuthorityConfig: one subnet authority a node trusts, as configured
// ("subnet_authorities": "authority_hex", "root_hexes",
// "maximum_grant_lifetime_secs").
//
// A plain value; checking a configured list (empty or repeated roots, repeated
// authorities, a zero lifetime) belongs to reading the configuration.

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace zor::identity {

// A subnet authority's 32-byte id.
using SubnetAuthorityId = std::array<std::uint8_t, 32>;
// An ed25519 public key allowed to sign for an authority.
using SubnetRootKey = std::array<std::uint8_t, 32>;

struct SubnetAuthorityConfig {
    SubnetAuthorityId authority{};
    std::vector<SubnetRootKey> roots;  // configuration order
    std::uint64_t maximum_grant_lifetime_secs = 0;

    bool has_root(const SubnetRootKey& key) const {
        for (const auto& r : roots)
            if (r == key) return true;
        return false;
    }
};

// The first configured authority (in configuration order) whose id is `id`,
// or null.
inline const SubnetAuthorityConfig* find_subnet_authority(std::span<const SubnetAuthorityConfig> authorities,
                                                          const SubnetAuthorityId& id) {
    for (const auto& a : authorities)
        if (a.authority == id) return &a;
    return nullptr;
}

}  // namespace zor::identity
