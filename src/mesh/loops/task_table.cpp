#include "mesh/loops/task_table.h"

#include <memory>

#include "mesh/node.h"
#include "mesh/node_core.h"
#include "mesh/transport.h"
#include "net/router.h"

namespace zor::mesh::loops {
namespace {

bool always(const MeshNode&) { return true; }

// The router forwards on its own task; this row ties it to the node's
// lifetime: started with the node, stopped (bounded) when the node stops.
rt::Task<void> router_forwarding(std::shared_ptr<net::Router> router, rt::CancellationToken stop, Duration bound) {
    router->start_forwarding();
    co_await stop.cancelled();
    co_await router->shutdown(bound.to_chrono());
}

rt::Task<void> make_router_forwarding(const MeshNode& node, rt::CancellationToken stop) {
    return router_forwarding(node.transport()->router, std::move(stop), node.core()->config.timings.task_join_bound);
}

constexpr TaskRow kRows[] = {
    {"router_forwarding", always, make_router_forwarding},
};

}  // namespace

std::span<const TaskRow> background_task_rows() { return kRows; }

}  // namespace zor::mesh::loops
