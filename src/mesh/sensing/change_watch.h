// Waiting for the node's sensing state to change: `sensing_changed` is
// raised whenever something a sensing watcher observes moved (a followed
// stream's continuity, its interval or lease, a registration or cancel, a
// re-planned serving node, a peer or origin lost, a folded announcement),
// and every raise wakes all waiters.
#pragma once

#include <cstdint>
#include <memory>

#include "rt/task.h"

namespace zor::mesh {
struct SensingState;
}

namespace zor::mesh::sensing {

// Completes with the counter's value once it differs from `seen`; at once
// when it already does. Cancelled with the awaiting task.
rt::Task<uint64_t> wait_sensing_change(std::shared_ptr<SensingState> state, uint64_t seen);

}  // namespace zor::mesh::sensing
