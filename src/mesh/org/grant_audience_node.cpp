#include "mesh/org/grant_audience_node.h"

#include "base/duration.h"
#include "mesh/announce/announce.h"
#include "mesh/lifecycle.h"
#include "mesh/node.h"
#include "mesh/org/grant_audience.h"
#include "mesh/org_state.h"
#include "rt/runtime.h"

namespace zor::mesh {

void reannounce_in_background(const MeshNode& node) {
    const auto& lifecycle = node.lifecycle();
    if (!rt::Handle::current() || !lifecycle->self() || lifecycle->shutting_down()) return;
    (void)lifecycle->scope().spawn(refresh_announcement(AnnounceContext::of(node)));
}

Result<std::shared_ptr<const GrantAudience>, GrantAudienceInstallError> install_provider_grant_audience(
    const MeshNode& node, const identity::OrgGrant& grant, const std::string& secret_file) {
    auto installed = install_provider_grant_audience(*node.org(), grant, secret_file, wall_micros() / 1'000'000);
    if (installed) reannounce_in_background(node);
    return installed;
}

}  // namespace zor::mesh
