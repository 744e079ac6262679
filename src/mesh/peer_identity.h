// PeerIdentity: one component of a mesh node. What the node knows of its peers' identities: entity ids, proofs and pins.
// A node holds it by shared pointer; tasks that work on it hold their own.
#pragma once

#include <memory>

#include "mesh/announce/intake_tables.h"

namespace zor::mesh {

struct PeerIdentity {
    // The one table of peer node id -> entity id (the entity messages'
    // sender), with the origin index and the entity directory. Filled by
    // signed direct announcements and by accepted identity proofs.
    std::shared_ptr<PeerEntities> entities = std::make_shared<PeerEntities>();
};

}  // namespace zor::mesh
