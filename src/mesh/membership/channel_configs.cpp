#include "mesh/membership/channel_configs.h"

#include <limits>

namespace zor::mesh {

std::optional<std::string> ChannelConfigRegistry::longest_prefix(std::string_view name) const {
    std::optional<std::string> best;
    prefixes_.for_each([&](const std::string& key, const std::shared_ptr<const ChannelConfig>&) {
        if (key.size() > name.size() || name.compare(0, key.size(), key) != 0) return;
        if (!best || key.size() >= best->size()) best = key;
    });
    return best;
}

ResolvedChannelConfig ChannelConfigRegistry::resolve(std::string_view name) const {
    if (auto exact = exact_.get(std::string(name))) return ResolvedChannelConfig{std::move(*exact), std::nullopt};
    std::optional<std::string> prefix = longest_prefix(name);
    if (!prefix) return {};
    auto config = prefixes_.get(*prefix);
    if (!config) return {};  // removed since the scan
    return ResolvedChannelConfig{std::move(*config), std::move(prefix)};
}

bool token_valid_for(const identity::TokenCache& cache, const identity::EntityId& subject, uint32_t required_scope,
                     uint64_t channel_hash, const identity::PermissionToken& token, uint64_t now) {
    if (!token.verify_signature()) return false;
    const uint64_t skew = cache.clock_skew();
    const uint64_t earliest = token.not_before > skew ? token.not_before - skew : 0;
    const uint64_t latest = token.not_after > std::numeric_limits<uint64_t>::max() - skew
                                ? std::numeric_limits<uint64_t>::max()
                                : token.not_after + skew;
    if (now < earliest || now >= latest) return false;
    if (token.window() > identity::kMaxTokenTtl) return false;
    if (token.issuer_generation < cache.floor_of(token.issuer)) return false;
    if (token.subject != subject) return false;
    if (required_scope == 0 || !token.has_scope(required_scope)) return false;
    return token.channel_hash == channel_hash || token.is_wildcard();
}

std::optional<identity::PermissionToken> find_publish_token_at(const identity::TokenCache& cache,
                                                               const identity::EntityId& subject,
                                                               uint64_t channel_hash, uint64_t now) {
    auto first_valid = [&](uint64_t key_hash) -> std::optional<identity::PermissionToken> {
        auto found = cache.tokens().read(
            identity::TokenCacheKey{subject, key_hash},
            [&](const std::vector<identity::PermissionToken>& list) -> std::optional<identity::PermissionToken> {
                for (const auto& t : list) {
                    if (token_valid_for(cache, subject, identity::scope::kPublish, channel_hash, t, now)) return t;
                }
                return std::nullopt;
            });
        if (!found) return std::nullopt;
        return std::move(*found);
    };
    if (auto t = first_valid(channel_hash)) return t;
    if (cache.has_wildcard()) return first_valid(0);
    return std::nullopt;
}

std::optional<identity::PermissionToken> find_publish_token(const identity::TokenCache& cache,
                                                            const identity::EntityId& subject,
                                                            uint64_t channel_hash) {
    return find_publish_token_at(cache, subject, channel_hash, identity::unix_now_secs());
}

}  // namespace zor::mesh
