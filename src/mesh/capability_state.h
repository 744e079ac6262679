// CapabilityState: one component of a mesh node. The capability folds, the node's own capability set and its announcements.
// A node holds it by shared pointer; tasks that work on it hold their own.
#pragma once

#include <memory>

namespace zor::mesh {

struct IslandState;

struct CapabilityState {
    // The island topology and reservation folds (islands/island_state.h).
    std::shared_ptr<IslandState> islands;
};

}  // namespace zor::mesh
