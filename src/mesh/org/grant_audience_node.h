// The node's side of grant audiences, and the background re-announcement
// that follows a change of what a node announces under its organisation.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"

namespace zor::identity {
struct OrgGrant;
}

namespace zor::mesh {

class MeshNode;
struct GrantAudience;
struct GrantAudienceInstallError;

// A re-announcement in the node's scope that nobody awaits; nothing off the
// runtime, while the node is being built (its start announces) or once
// shutdown began.
void reannounce_in_background(const MeshNode& node);

// Installs the audience of a grant the node's organisation issued, from its
// secret file (org/grant_audience.h; blocks on the file), then re-announces
// in the background so the grant's records go out.
Result<std::shared_ptr<const GrantAudience>, GrantAudienceInstallError> install_provider_grant_audience(
    const MeshNode& node, const identity::OrgGrant& grant, const std::string& secret_file);

}  // namespace zor::mesh
