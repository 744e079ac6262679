// CapabilityState: one component of a mesh node. The capability folds, the node's own capability set and its announcements.
// A node holds it by shared pointer; tasks that work on it hold their own.
#pragma once

namespace zor::mesh {

struct CapabilityState {};

}  // namespace zor::mesh
