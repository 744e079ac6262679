// Fills the announcement parts of a node's components while it is built.
#pragma once

namespace zor::mesh {

class MeshNode;

// The announce state (its version counter seeded from the wall clock in
// microseconds), the intake tables, the peer entity registry, the served
// services, and the NAT state a configured reflexive override implies
// (the override published, class open).
void install_announcements(const MeshNode& node);

}  // namespace zor::mesh
