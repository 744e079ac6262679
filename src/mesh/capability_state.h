// CapabilityState: one component of a mesh node. The capability folds, the node's own capability set and its announcements.
// A node holds it by shared pointer; tasks that work on it hold their own.
#pragma once

#include <memory>

namespace zor::mesh {

class CapabilityIndex;
struct IslandState;
struct PlacementTags;

struct CapabilityState {
    // The capability fold (`capability_index`): every accepted announcement
    // and kind-1 record, with its inverted index. Set when the node is built.
    std::shared_ptr<CapabilityIndex> index;
    // The placement tags' lock and holder tables.
    std::shared_ptr<PlacementTags> placement;
    // The island topology and reservation folds (islands/island_state.h).
    std::shared_ptr<IslandState> islands;
};

}  // namespace zor::mesh
