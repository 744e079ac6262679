#include "mesh/islands/island_match.h"

#include <algorithm>
#include <cmath>

namespace zor::mesh {

namespace {

bool carries(const IslandTopology& island, const std::string& capability) {
    return std::find(island.capabilities.begin(), island.capabilities.end(), capability) != island.capabilities.end();
}

}  // namespace

Result<SelectionPolicy, std::string> parse_selection_policy(std::optional<std::string_view> selection,
                                                            std::optional<float> load_band_target) {
    using K = SelectionPolicy::Kind;
    struct Name {
        std::string_view text;
        K kind;
    };
    static constexpr Name kNames[] = {
        {"least_loaded", K::LeastLoaded}, {"pack", K::Pack}, {"load_band", K::LoadBand}, {"lowest_id", K::LowestId}};
    if (!selection) return SelectionPolicy{};
    for (const Name& n : kNames) {
        if (n.text != *selection) continue;
        SelectionPolicy p{n.kind, 0.5f};
        if (n.kind == K::LoadBand && load_band_target) p.target = *load_band_target;
        return p;
    }
    return Err("unknown selection policy " + std::string(*selection));
}

bool island_passes(const IslandTopology& island, const GangCriteria& c) {
    if (island.units.size() < c.min_units.value_or(0)) return false;
    if (c.max_load && !(island.load <= *c.max_load)) return false;
    if (c.max_p50_latency_us && island.p50_latency_us > *c.max_p50_latency_us) return false;
    for (const auto& cap : c.require_all) {
        if (!carries(island, cap)) return false;
    }
    if (!c.require_any.empty() &&
        std::none_of(c.require_any.begin(), c.require_any.end(), [&](const auto& cap) { return carries(island, cap); })) {
        return false;
    }
    return true;
}

void rank_islands(std::vector<IslandTopology>& islands, const SelectionPolicy& policy) {
    using K = SelectionPolicy::Kind;
    auto key = [&](const IslandTopology& i) -> float {
        switch (policy.kind) {
            case K::LeastLoaded: return i.load;
            case K::Pack: return -i.load;
            case K::LoadBand: return std::fabs(i.load - policy.target);
            case K::LowestId: break;
        }
        return 0.0f;
    };
    std::stable_sort(islands.begin(), islands.end(), [&](const IslandTopology& a, const IslandTopology& b) {
        const float ka = key(a), kb = key(b);
        if (ka != kb) return ka < kb;
        return a.id < b.id;
    });
}

std::vector<uint64_t> match_islands(std::span<const IslandTopology> islands, const std::unordered_set<uint64_t>& hosts,
                                    const std::unordered_set<uint64_t>& excluded_hosts, const GangCriteria& criteria) {
    std::vector<IslandTopology> preferred;
    std::vector<IslandTopology> rest;
    for (const IslandTopology& island : islands) {
        if (!hosts.contains(island.host) || excluded_hosts.contains(island.host)) continue;
        if (!island_passes(island, criteria)) continue;
        if (criteria.prefer_capability && carries(island, *criteria.prefer_capability)) {
            preferred.push_back(island);
        } else {
            rest.push_back(island);
        }
    }
    rank_islands(preferred, criteria.selection);
    rank_islands(rest, criteria.selection);
    std::vector<uint64_t> ids;
    ids.reserve(preferred.size() + rest.size());
    for (const auto& i : preferred) ids.push_back(i.id);
    for (const auto& i : rest) ids.push_back(i.id);
    return ids;
}

std::vector<uint64_t> match_islands(const IslandTable& table, const std::unordered_set<uint64_t>& hosts,
                                    const std::unordered_set<uint64_t>& excluded_hosts, const GangCriteria& criteria) {
    std::vector<IslandTopology> islands;
    for (auto& e : table.entries()) islands.push_back(std::move(e.record));
    return match_islands(islands, hosts, excluded_hosts, criteria);
}

}  // namespace zor::mesh
