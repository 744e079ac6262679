// CapabilityState: one component of a mesh node. The capability folds, the node's own capability set and its announcements.
// A node holds it by shared pointer; tasks that work on it hold their own.
#pragma once

#include <functional>
#include <memory>

#include "mesh/announce/announce_state.h"
#include "mesh/announce/intake_tables.h"
#include "mesh/announce/relayed_origins.h"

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
    // The node's own announcement: lock, versions, last build, pacing.
    std::shared_ptr<AnnounceState> announce;
    // Received announcements: the copies accepted, and the latest relayed
    // copy per origin (replayed to new peers).
    std::shared_ptr<AnnouncementSeen> announcement_seen;
    // Called with an origin's node id after its announcement is applied:
    // the per-node table whose owner sets it drops that node's entry. Set
    // once while the node is built, never changed afterwards.
    std::function<void(uint64_t node_id)> forget_node_entry;
    std::shared_ptr<RelayedAnnouncements> relayed_announcements;
    // The origins known only through relays, charged to the peers that
    // brought them: what bounds the fold, seen and relayed entries of origins
    // that are not directly connected.
    std::shared_ptr<RelayedOrigins> relayed_origins;
    std::shared_ptr<AnnounceCounters> announce_counters;
};

}  // namespace zor::mesh
