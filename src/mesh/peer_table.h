// PeerTable: one component of a mesh node. The peers this node holds sessions with: sessions by node id, paths and addresses.
// A node holds it by shared pointer; tasks that work on it hold their own.
#pragma once

namespace zor::mesh {

struct PeerTable {};

}  // namespace zor::mesh
