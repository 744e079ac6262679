// PeerIdentity: one component of a mesh node. What the node knows of its peers' identities: entity ids, proofs and pins.
// A node holds it by shared pointer; tasks that work on it hold their own.
#pragma once

namespace zor::mesh {

struct PeerIdentity {};

}  // namespace zor::mesh
