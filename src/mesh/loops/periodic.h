// The shape every periodic loop of a mesh node shares.
//
// A loop runs one pass per tick of its period until the node's stop token is
// cancelled:
//   - a period equal to Duration::max() disables the timer: the loop only
//     waits for the token and ends; a zero period counts as one second
//     (loop_period);
//   - the first tick is due at once and is consumed before the loop starts,
//     so the first pass runs one full period after the start;
//   - ticks missed while a pass ran are delivered back to back (burst);
//   - at the head of every iteration a cancelled token ends the loop; while
//     waiting, the token and the tick race in a random order per wait, so
//     neither starves the other. A pass in progress is finished first.
// The loop holds only what its pass captures; it never polls the token.
#pragma once

#include <functional>

#include "base/duration.h"
#include "rt/sync.h"
#include "rt/task.h"

namespace zor::mesh::loops {

// Runs `pass` once per tick of `period` (see the top of this file) until
// `stop` is cancelled.
rt::Task<void> run_periodic(rt::CancellationToken stop, Duration period, std::function<rt::Task<void>()> pass);

}  // namespace zor::mesh::loops
