// The capability fold's background task on a started node.
#pragma once

#include "rt/sync.h"
#include "rt/task.h"

namespace zor::mesh {

class MeshNode;

// The fold's expiry sweeper (a pass at once, then every 500 ms), holding
// only weak references to the fold between passes; ends with `stop`.
rt::Task<void> make_capability_fold_sweeper(const MeshNode& node, rt::CancellationToken stop);

}  // namespace zor::mesh
