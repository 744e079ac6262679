// Scoped searches and best-node choice over the capability index.
#include <algorithm>
#include <cmath>
#include <mutex>

#include "capability/tag.h"
#include "mesh/capability/capability_index.h"

namespace zor::mesh {

namespace {

constexpr std::string_view kSubnetLocal = "scope:subnet-local";

// The admit test of a scoped search, on one entry's own tags.
std::function<bool(const CapabilityFoldRecord&, uint64_t)> scope_admit(const capability::ScopeFilter& scope,
                                                                       const ScopeContext& ctx,
                                                                       const capability::PreparedScope& prepared) {
    if (scope.kind == capability::ScopeFilter::Kind::SameSubnet) {
        return [&ctx](const CapabilityFoldRecord& r, uint64_t node) {
            if (node == ctx.local_node_id) return true;
            return ctx.in_local_subnet && ctx.in_local_subnet(r.tags);
        };
    }
    return [&prepared](const CapabilityFoldRecord& r, uint64_t) { return prepared.admits(r.tags); };
}

capability::CapabilitySet set_of(const std::vector<std::string>& texts) {
    capability::CapabilitySet set;
    for (const auto& t : texts)
        if (auto tag = capability::Tag::parse(t)) set.tags.insert(std::move(*tag));
    return set;
}

}  // namespace

float CapabilityRequirement::clamp_weight(double w) {
    if (std::isnan(w)) return 0.0f;
    return static_cast<float>(std::clamp(w, 0.0, 1.0));
}

float CapabilityRequirement::score(const capability::CapabilitySet& set) const {
    if (!filter.matches(set)) return 0.0f;
    capability::CapabilityView view(set);
    float s = 1.0f;
    if (prefer_more_memory > 0)
        s += prefer_more_memory * std::min(static_cast<float>(view.hardware().memory_gb) / 256.0f, 1.0f);
    if (prefer_more_vram > 0) {
        const auto& hw = view.hardware();
        float sum = hw.gpu ? static_cast<float>(hw.gpu->vram_gb) : 0.0f;
        for (const auto& g : hw.additional_gpus) sum += static_cast<float>(g.vram_gb);
        s += prefer_more_vram * std::min(sum / 80.0f, 1.0f);
    }
    if (prefer_faster_inference > 0 && !view.models().empty()) {
        uint32_t m = 0;
        for (const auto& model : view.models()) m = std::max(m, model.tokens_per_sec);
        s += prefer_faster_inference * std::min(static_cast<float>(m) / 1000.0f, 1.0f);
    }
    if (prefer_loaded_models > 0 && !view.models().empty()) {
        const auto& models = view.models();
        const auto loaded = std::count_if(models.begin(), models.end(), [](const auto& m) { return m.loaded; });
        s += prefer_loaded_models * static_cast<float>(loaded) / static_cast<float>(models.size());
    }
    return s;
}

std::vector<uint64_t> CapabilityIndex::find_nodes_scoped(const capability::CapabilityFilter& filter,
                                                         const capability::ScopeFilter& scope,
                                                         const ScopeContext& ctx) const {
    const capability::PreparedScope prepared(scope);
    return gather(filter, filter.required_tags(), scope_admit(scope, ctx, prepared));
}

std::optional<uint64_t> CapabilityIndex::best_of(
    const CapabilityRequirement& req, const std::function<bool(const CapabilityFoldRecord&, uint64_t)>& admit) const {
    std::vector<std::pair<uint64_t, std::vector<std::string>>> views;
    gather(req.filter, req.filter.required_tags(), admit, &views);
    std::optional<uint64_t> best;
    float best_score = 0;
    // Ascending node order, replaced only by a strictly higher score: the
    // lowest node id wins a tie.
    for (const auto& [node, tags] : views) {
        const float s = req.score(set_of(tags));
        if (!best || s > best_score) {
            best = node;
            best_score = s;
        }
    }
    return best;
}

std::optional<uint64_t> CapabilityIndex::find_best_node(const CapabilityRequirement& requirement) const {
    return best_of(requirement, [](const CapabilityFoldRecord&, uint64_t) { return true; });
}

std::optional<uint64_t> CapabilityIndex::find_best_node_scoped(const CapabilityRequirement& requirement,
                                                               const capability::ScopeFilter& scope,
                                                               const ScopeContext& ctx) const {
    const capability::PreparedScope prepared(scope);
    return best_of(requirement, scope_admit(scope, ctx, prepared));
}

}  // namespace zor::mesh
