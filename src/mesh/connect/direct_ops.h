// The node's side of direct-path connect and the background upgrade: the
// handshake they dial with, and the upgrade loop's task-table row.
#pragma once

#include "rt/sync.h"
#include "rt/task.h"

namespace zor::mesh {

class MeshNode;

// The upgrade row runs when the configuration leaves `auto_direct_upgrade` on.
bool wants_direct_upgrade(const MeshNode& node);
rt::Task<void> make_direct_upgrade_loop(const MeshNode& node, rt::CancellationToken stop);

}  // namespace zor::mesh
