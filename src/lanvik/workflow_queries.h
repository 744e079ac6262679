// The workflow queries both entry layers call: each holds the state's read
// lock for its whole run and changes nothing.
#pragma once

#include <optional>
#include <vector>

#include "lanvik/workflow.h"

namespace zor::lanvik {

WorkflowStatusCounts workflow_status_counts(const WorkflowCore& core);
bool workflow_is_cancel_requested(const WorkflowCore& core, uint64_t id);
std::optional<WorkflowTaskState> workflow_get(const WorkflowCore& core, uint64_t id);
std::vector<uint64_t> workflow_subtree(const WorkflowCore& core, uint64_t id);
// The state body wrapped with the origin counter; last_seq is folded_through.
Result<Snapshot, LanvikError> workflow_snapshot(const WorkflowCore& core);

}  // namespace zor::lanvik
