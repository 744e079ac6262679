#include "mesh/loops/task_table.h"

#include <memory>

#include "mesh/announce/announce_loops.h"
#include "mesh/capability/capability_tasks.h"
#include "mesh/lifecycle.h"
#include "mesh/liveness.h"
#include "mesh/liveness/maintenance.h"
#include "mesh/node.h"
#include "mesh/node_core.h"
#include "mesh/transport.h"
#include "net/router.h"
#include "net/session/session_socket.h"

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

// The socket's receive loop (relay demultiplexing, the classifier and the
// session layer run on it), tied to the node's lifetime. Its datagram
// filter was set when the node was built.
rt::Task<void> socket_receive(std::shared_ptr<net::session::SessionSocket> socket, boost::asio::any_io_executor ex,
                              rt::CancellationToken stop) {
    socket->start(ex);
    co_await stop.cancelled();
    co_await socket->stop();
}

rt::Task<void> make_receive_loop(const MeshNode& node, rt::CancellationToken stop) {
    return socket_receive(node.transport()->socket, node.lifecycle()->executor(), std::move(stop));
}

// The injected-datagram loop: datagrams handed to the node by another
// carrier (or a test) take the socket's own receive path.
rt::Task<void> injected_receive(std::shared_ptr<net::session::SessionSocket> socket, boost::asio::any_io_executor ex,
                                rt::CancellationToken stop) {
    socket->start_injected(ex);
    co_await stop.cancelled();
    co_await socket->stop();
}

rt::Task<void> make_injected_receive_loop(const MeshNode& node, rt::CancellationToken stop) {
    return injected_receive(node.transport()->socket, node.lifecycle()->executor(), std::move(stop));
}

// The mesh sessions' one heartbeat timer: heartbeats and beacons, the
// failure detector and the eviction of dead peers.
rt::Task<void> make_maintenance_tick(const MeshNode& node, rt::CancellationToken stop) {
    const MeshNodeConfig& cfg = node.core()->config;
    const Liveness& live = *node.liveness();
    const LivenessLimits limits = LivenessLimits::from_session_timeout(cfg.session_timeout);
    MaintenanceContext ctx{node.peers(),
                           node.transport()->sender(),
                           live.beacons,
                           live.detector,
                           EvictionContext{node.peers(), live.detector, node.transport()->router->routes(),
                                           node.transport()->socket->sessions(), live.transient_marks,
                                           limits.eviction_idle_limit},
                           live.presence,
                           live.status_entries,
                           live.transient_marks,
                           limits.sweep_ttl,
                           cfg.stream_idle_timeout,
                           cfg.max_streams_per_session};
    return maintenance_tick(std::move(ctx), std::move(stop), cfg.heartbeat_interval);
}

constexpr TaskRow kRows[] = {
    {"receive_loop", always, make_receive_loop},
    {"injected_receive_loop", always, make_injected_receive_loop},
    {"router_forwarding", always, make_router_forwarding},
    {"maintenance_tick", always, make_maintenance_tick},
    {"capability_fold_sweeper", always, make_capability_fold_sweeper},
    {"reannounce_loop", always, make_reannounce_loop},
    {"registry_change_reannounce_loop", always, make_registry_change_reannounce_loop},
    {"announce_table_sweep", always, make_announce_table_sweep},
};

}  // namespace

std::span<const TaskRow> background_task_rows() { return kRows; }

}  // namespace zor::mesh::loops
