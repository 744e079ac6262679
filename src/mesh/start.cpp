// Starting a mesh node: the one start, and the background task set.
#include "mesh/lifecycle.h"
#include "mesh/loops/task_table.h"
#include "mesh/node.h"

namespace zor::mesh {

Result<void, bus::AdapterError> MeshNode::start() {
    lifecycle_->set_self(weak_from_this());
    switch (lifecycle_->claim_start()) {
        case Lifecycle::StartClaim::Claimed: break;
        case Lifecycle::StartClaim::AlreadyStarted: return {};
        case Lifecycle::StartClaim::AcceptInFlight:
            return Err(bus::AdapterError::fatal(
                "start refused: an accept is in flight; start the node once every accept has returned"));
        case Lifecycle::StartClaim::ShutDown: return Err(bus::AdapterError::fatal("MeshNode has been shut down"));
    }
    spawn_background_loops();
    return {};
}

void MeshNode::hold_runtime(std::shared_ptr<rt::Runtime> runtime) const {
    lifecycle_->hold_runtime(std::move(runtime));
}

void MeshNode::spawn_background_loops() {
    for (const auto& row : loops::background_task_rows()) {
        if (!row.wanted(*this)) continue;
        lifecycle_->spawn_task(row.name, row.make(*this, lifecycle_->stop_token()));
    }
}

}  // namespace zor::mesh
