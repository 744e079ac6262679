// The node's announce as the placement-tag edits use it.
#pragma once

#include "mesh/capability/placement_tags.h"

namespace zor::mesh {

class MeshNode;

// `current`: a copy of the node's current set (empty when none was given);
// `announce`: the whole set announced with the default lifetime, any
// outcome counting as success. Holds the node's components, not the node.
PlacementAnnouncer placement_announcer(const MeshNode& node);

}  // namespace zor::mesh
