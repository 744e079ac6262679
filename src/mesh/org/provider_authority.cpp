#include "mesh/org/provider_authority.h"

#include <algorithm>

namespace zor::mesh {

Result<ProviderAuthorityLease, ProviderAuthorityUnavailable> provider_authority_for_caller(
    const ProviderAuthority& authority, const CallerBinding& caller, std::uint64_t now_nanos) {
    const auto refuse = [] { return Err(ProviderAuthorityUnavailable{}); };
    auto state = authority.load();
    if (!state || !state->registration || !state->policy) return refuse();
    const auto& r = *state->registration;
    const auto& p = *state->policy;
    const std::uint64_t registered = authority.registration_of(caller.key);
    if (caller.key != r.key || caller.key != p.key) return refuse();
    const std::uint32_t current = authority.generation();
    if (caller.generation != current || current != r.generation || current != p.generation) return refuse();
    if (registered != r.registration_id) return refuse();
    if (now_nanos / 1'000'000'000 >= r.expiry) return refuse();
    if (!std::binary_search(p.ids.begin(), p.ids.end(), caller.id)) return refuse();
    const auto it = std::lower_bound(r.rights.begin(), r.rights.end(), caller.id,
                                     [](const auto& e, std::uint32_t id) { return e.first < id; });
    if (it == r.rights.end() || it->first != caller.id || (it->second & kProviderCallerFlag) == 0) return refuse();
    return ProviderAuthorityLease{std::move(state), registered, caller.key, current};
}

}  // namespace zor::mesh
