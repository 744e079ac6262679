// PeerIdentity: one component of a mesh node. What the node knows of its peers' identities: entity ids, proofs and pins.
// A node holds it by shared pointer; tasks that work on it hold their own.
#pragma once

#include <memory>

#include "mesh/announce/intake_tables.h"

namespace zor::mesh {

struct PeerIdentity {
    // Entity ids of peers that announced themselves signed, the origin
    // index and the entity directory.
    std::shared_ptr<PeerEntities> entities;
};

}  // namespace zor::mesh
