// Routing: one component of a mesh node. Routes to nodes reached through other nodes, forwarding and pingwaves.
// A node holds it by shared pointer; tasks that work on it hold their own.
#pragma once

namespace zor::mesh {

struct Routing {};

}  // namespace zor::mesh
