// Channels: one component of a mesh node. Channel membership, subscriber rosters, access guards and publishing.
// A node holds it by shared pointer; tasks that work on it hold their own.
#pragma once

namespace zor::mesh {

struct Channels {};

}  // namespace zor::mesh
