// Stopping a mesh node: the awaitable shutdown, and the teardown that runs
// when the last reference goes.
#include <vector>

#include "mesh/instance_registry.h"
#include "mesh/lifecycle.h"
#include "mesh/node.h"
#include "mesh/node_core.h"
#include "mesh/rpc_state.h"
#include "mesh/transport.h"
#include "net/router.h"
#include "rt/join_all.h"
#include "rt/time.h"

namespace zor::mesh {
namespace {

// Completes every call the node's server still serves as stopped by the
// server; waiters wake. Calls that already ended keep their outcome.
void complete_served_calls(std::shared_ptr<RpcServerState> server) {
    if (server) server->complete_all(CallOutcome::ServerCancelled);
}

rt::Task<void> all_finished(const std::vector<TaskEntry>& tasks) {
    std::vector<rt::Task<void>> waits;
    waits.reserve(tasks.size());
    for (const auto& t : tasks) waits.push_back(t.handle.finished());
    co_await rt::join_all(std::move(waits));
}

}  // namespace

rt::Task<void> MeshNode::shutdown() {
    // The frame holds the components, not the node: a caller may drop its
    // reference while this runs.
    auto lifecycle = lifecycle_;
    const auto timings = core_->config.timings;
    const uint64_t instance = core_->instance_number;
    lifecycle->begin_shutdown();

    // Stop signal: every loop ends at its next check or wakes from its wait.
    lifecycle->stop_token().cancel();
    complete_served_calls(instance_registry_get(instance));

    // Every task of the scope gets the join bound; those still running then
    // are aborted, and given the abort bound to end.
    auto tasks = lifecycle->take_tasks();
    const auto report = co_await lifecycle->scope().shutdown(timings.task_join_bound.to_chrono());
    if (report.aborted > 0 && !tasks.empty()) {
        (void)co_await rt::timeout(timings.task_abort_join_bound, all_finished(tasks));
    }
}

MeshNode::~MeshNode() {
    lifecycle_->begin_shutdown();
    lifecycle_->scope().abort_all();
    complete_served_calls(instance_registry_remove(core_->instance_number));
    if (transport_ && transport_->router) transport_->router->stop();
}

}  // namespace zor::mesh
