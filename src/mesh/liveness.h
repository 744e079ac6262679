// Liveness: one component of a mesh node. Peer liveness: the failure detector, heartbeats and beacons.
// A node holds it by shared pointer; tasks that work on it hold their own.
#pragma once

namespace zor::mesh {

struct Liveness {};

}  // namespace zor::mesh
