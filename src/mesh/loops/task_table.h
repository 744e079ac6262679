// The background task set of a started node, as a table.
//
// Each row is one long-running task: its name (how the task table lists
// it), whether this node runs it, and the task itself, made from the
// components it works on (never the node) and the node's stop token. Start
// spawns the rows in table order; shutdown waits for them in that order.
#pragma once

#include <span>

#include "rt/sync.h"
#include "rt/task.h"

namespace zor::mesh {

class MeshNode;

namespace loops {

struct TaskRow {
    const char* name;
    bool (*wanted)(const MeshNode& node);
    rt::Task<void> (*make)(const MeshNode& node, rt::CancellationToken stop);
};

std::span<const TaskRow> background_task_rows();

}  // namespace loops
}  // namespace zor::mesh
