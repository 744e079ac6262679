// Inbound: one component of a mesh node. Inbound packet handling: the receive loops' shared tables and the shard queues.
// A node holds it by shared pointer; tasks that work on it hold their own.
#pragma once

namespace zor::mesh {

struct Inbound {};

}  // namespace zor::mesh
