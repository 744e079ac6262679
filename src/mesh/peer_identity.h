// PeerIdentity: one component of a mesh node. What the node knows of its peers' identities: entity ids, proofs and pins.
// A node holds it by shared pointer; tasks that work on it hold their own.
#pragma once

#include <cstdint>

#include "base/sharded_map.h"
#include "identity/entity.h"
#include "mesh/announce/intake_tables.h"

namespace zor::mesh {

struct PeerIdentity {
    // Peer node id -> the entity id bound to it (the entity messages'
    // sender): bound by the peer's first signed announcement sent straight
    // from it, with the origin index and the entity directory.
    PeerEntities entities;
};

}  // namespace zor::mesh
