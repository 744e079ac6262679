// What the node's island operations (the MeshNode members in
// island_ops.cpp) build on.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/bytes.h"
#include "mesh/send/send_context.h"
#include "rt/task.h"

namespace zor::mesh {

struct CapabilityState;
class FoldRegistry;

// Makes the node's island folds and registers their handlers (kinds 3
// and 4) in the node's fold registry.
void install_island_folds(CapabilityState& caps, FoldRegistry& registry, size_t shards);

// Installs the island host filter over the node's capability fold: a host
// fits when one of its stored entries carries every `tags_all` tag, one of
// `tags_any` (when any are named), one tag of every non-empty group of
// `tag_groups_all`, and the region when one is named. Run once the
// capability fold is in place.
void install_island_host_filter(CapabilityState& caps);

// Sends one encoded fold record to every directly addressed peer at once
// and waits for all; the number of sends that worked (a partitioned peer
// counts as one).
rt::Task<uint64_t> send_fold_record_to_peers(SendContext ctx, Bytes record);

}  // namespace zor::mesh
