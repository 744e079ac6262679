// NatState: one component of a mesh node. The node's NAT class, reflexive address and traversal state.
// A node holds it by shared pointer; tasks that work on it hold their own.
#pragma once

namespace zor::mesh {

struct NatState {};

}  // namespace zor::mesh
