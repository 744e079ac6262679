// The node's capability searches and tool views: each a thin call on the
// node's capability fold.
#include "capability/filter.h"
#include "capability/matcher.h"
#include "mesh/capability/capability_index.h"
#include "mesh/capability/tools.h"
#include "identity/subnet_policy.h"
#include "mesh/capability_state.h"
#include "mesh/config.h"
#include "mesh/lifecycle.h"
#include "mesh/node.h"
#include "mesh/node_core.h"

namespace zor::mesh {

namespace {

// "same_subnet": the node itself, and with a subnet policy every node whose
// tags the policy assigns to the node's own subnet.
ScopeContext scope_context(const MeshNode& node) {
    ScopeContext ctx{node.node_id(), {}};
    const MeshNodeConfig& cfg = node.core()->config;
    if (cfg.subnet_policy) {
        ctx.in_local_subnet = [policy = cfg.subnet_policy, own = cfg.subnet](const std::vector<std::string>& tags) {
            return policy->assign(std::span<const std::string>(tags)) == own;
        };
    }
    return ctx;
}

}  // namespace

std::vector<uint64_t> MeshNode::find_nodes(const capability::CapabilityFilter& filter) const {
    return capabilities_->index->find_nodes(filter);
}

std::vector<uint64_t> MeshNode::find_nodes_scoped(const capability::CapabilityFilter& filter,
                                                  const capability::ScopeFilter& scope) const {
    return capabilities_->index->find_nodes_scoped(filter, scope, scope_context(*this));
}

std::optional<uint64_t> MeshNode::find_best_node(const CapabilityRequirement& requirement) const {
    return capabilities_->index->find_best_node(requirement);
}

std::optional<uint64_t> MeshNode::find_best_node_scoped(const CapabilityRequirement& requirement,
                                                        const capability::ScopeFilter& scope) const {
    return capabilities_->index->find_best_node_scoped(requirement, scope, scope_context(*this));
}

Result<std::vector<capability::ToolDescriptor>, std::string> MeshNode::list_tools(
    const std::optional<capability::TagMatcher>& matcher) const {
    return mesh::list_tools(*capabilities_->index, matcher);
}

Result<ToolWatch, std::string> MeshNode::watch_tools(const std::optional<capability::TagMatcher>& matcher,
                                                     std::optional<std::chrono::nanoseconds> interval) const {
    return mesh::watch_tools(capabilities_->index, lifecycle_->scope(), matcher, interval);
}

}  // namespace zor::mesh
