#include "mesh/loops/task_table.h"

#include <functional>
#include <memory>

#include "base/duration.h"
#include "mesh/capability_state.h"
#include "mesh/islands/island_state.h"
#include "mesh/announce/announce_loops.h"
#include "mesh/capability/capability_tasks.h"
#include "mesh/connect/direct_ops.h"
#include "mesh/lifecycle.h"
#include "mesh/liveness.h"
#include "mesh/liveness/maintenance.h"
#include "mesh/loops/maintenance_sweep.h"
#include "mesh/loops/periodic.h"
#include "mesh/membership/revalidation.h"
#include "mesh/channels.h"
#include "mesh/peer_identity.h"
#include "mesh/inbound.h"
#include "mesh/streams/control_traffic.h"
#include "mesh/node.h"
#include "mesh/node_core.h"
#include "mesh/org_state.h"
#include "mesh/route/forwarding.h"
#include "mesh/routing.h"
#include "mesh/sensing/node_ops.h"
#include "mesh/sensing/wiring.h"
#include "mesh/sensing_state.h"
#include "mesh/transport.h"
#include "net/router.h"
#include "net/routing_table.h"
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
                                           limits.eviction_idle_limit, node.inbound()->streams},
                           live.presence,
                           live.status_entries,
                           live.transient_marks,
                           limits.sweep_ttl,
                           cfg.stream_idle_timeout,
                           cfg.max_streams_per_session};
    ctx.sensing = make_sensing_node(node);
    ctx.rpc = node.rpc();
    return maintenance_tick(std::move(ctx), std::move(stop), cfg.heartbeat_interval);
}

// Island folds: the expiry sweep of both tables (every 500 ms) and the
// pruning of idle fold sequence counters (every 300 s; a counter idle for an
// hour goes, and its key is seeded from the wall clock again on next use).
rt::Task<void> island_sweep_pass(std::shared_ptr<IslandState> st) {
    const auto now = capability::FoldClock::now();
    st->islands->sweep_expired(now);
    st->reservations->sweep_expired(now);
    co_return;
}

rt::Task<void> make_island_sweep(const MeshNode& node, rt::CancellationToken stop) {
    auto st = node.capabilities()->islands;
    return run_periodic(std::move(stop), Duration::from_millis(capability::kExpirySweepPeriod.count()),
                        [st] { return island_sweep_pass(st); });
}

constexpr Duration kIslandPrunePeriod = Duration::from_secs(300);

rt::Task<void> island_prune_pass(std::shared_ptr<IslandSequenceTable> sequences) {
    sequences->prune(wall_micros());
    co_return;
}

rt::Task<void> make_island_sequence_prune(const MeshNode& node, rt::CancellationToken stop) {
    auto sequences = node.capabilities()->islands->sequences;
    return run_periodic(std::move(stop), kIslandPrunePeriod, [sequences] { return island_prune_pass(sequences); });
}

// The proximity graph's expiry (nodes 30 s, edges 10 s, seen records 5 s
// after their last refresh), once a second. The flood discovery table is
// the maintenance sweep's.
rt::Task<void> proximity_sweep_pass(std::shared_ptr<ProximityGraph> graph, std::shared_ptr<net::RoutingTable> routes) {
    const uint64_t now = monotonic_nanos();
    graph->sweep_expired(now);
    retire_flood_routes(*graph, *routes, now);
    co_return;
}

rt::Task<void> make_proximity_sweep(const MeshNode& node, rt::CancellationToken stop) {
    auto graph = node.routing()->graph;
    auto routes = node.transport()->router->routes();
    return run_periodic(std::move(stop), Duration::from_secs(1),
                        [graph, routes] { return proximity_sweep_pass(graph, routes); });
}

bool has_graph(const MeshNode& node) { return node.routing() && node.routing()->graph && node.routing()->discovered; }

bool has_islands(const MeshNode& node) { return node.capabilities() && node.capabilities()->islands; }
// Reliable streams: acknowledgements as the receive gate records them (and
// every 1 ms), and the repair pass (retransmissions, resets, loss reports).
rt::Task<void> make_ack_flush_loop(const MeshNode& node, rt::CancellationToken stop) {
    return streams::ack_flush_loop(node.inbound()->streams, std::move(stop));
}

rt::Task<void> make_stream_repair_loop(const MeshNode& node, rt::CancellationToken stop) {
    return streams::stream_repair_loop(node.inbound()->streams, std::move(stop),
                                       node.core()->config.timings.stream_sweep_period);
}

bool has_stream_control(const MeshNode& node) { return node.inbound() && node.inbound()->streams != nullptr; }

// The organisation routing worker, when a router is installed. The node's
// shutdown gives it the join bound, aborts it and waits the abort bound, so
// a worker that misses the stop cannot hold the close.
bool has_org_router(const MeshNode& node) { return node.org() && node.org()->router; }

rt::Task<void> make_org_routing(const MeshNode& node, rt::CancellationToken stop) {
    const auto& org = *node.org();
    return run_org_routing_worker(org.routing, org.router, std::move(stop),
                                  org.routing_env ? *org.routing_env : OrgWorkerEnv::real());
}

// The organisation discovery table's expiry: sleeps until its earliest
// expiry (re-read when its generation is published) and sweeps.
rt::Task<void> make_org_discovery_expiry(const MeshNode& node, rt::CancellationToken stop) {
    return org_discovery_expiry_loop(node.org()->discovery, node.org()->discovery_notifier, std::move(stop));
}

bool has_org(const MeshNode& node) { return node.org() != nullptr; }

// The maintenance sweep (loops/maintenance_sweep.h), every
// capability_gc_interval.
rt::Task<void> make_maintenance_sweep(const MeshNode& node, rt::CancellationToken stop) {
    return maintenance_sweep_loop(MaintenanceTables::of(node), node.core()->config.capability_gc_interval,
                                  std::move(stop));
}

// Token-gated subscriptions re-verified every chain_recheck_interval.
rt::Task<void> make_subscription_revalidation(const MeshNode& node, rt::CancellationToken stop) {
    return subscription_revalidation_loop(node.channels(), node.peer_identity(), std::move(stop),
                                          node.core()->config.chain_recheck_interval);
}

bool has_channels(const MeshNode& node) { return node.channels() && node.peer_identity(); }

// The sensing emission task, on a node that originates sensing streams.
bool has_sensing_scheduler(const MeshNode& node) {
    return node.sensing() && node.sensing()->enabled && node.sensing()->scheduler.has_value();
}

rt::Task<void> make_sensing_delivery_loop(const MeshNode& node, rt::CancellationToken stop) {
    return sensing::sensing_delivery_loop(*make_sensing_node(node), std::move(stop));
}

constexpr TaskRow kRows[] = {
    {"receive_loop", always, make_receive_loop},
    {"injected_receive_loop", always, make_injected_receive_loop},
    {"router_forwarding", always, make_router_forwarding},
    {"maintenance_tick", always, make_maintenance_tick},
    {"capability_fold_sweeper", always, make_capability_fold_sweeper},
    {"island_fold_sweep", has_islands, make_island_sweep},
    {"island_sequence_prune", has_islands, make_island_sequence_prune},
    {"proximity_sweep", has_graph, make_proximity_sweep},
    {"org_routing", has_org_router, make_org_routing},
    {"org_discovery_expiry", has_org, make_org_discovery_expiry},
    {"maintenance_sweep_loop", always, make_maintenance_sweep},
    {"reannounce_loop", always, make_reannounce_loop},
    {"registry_change_reannounce_loop", always, make_registry_change_reannounce_loop},
    {"announce_table_sweep", always, make_announce_table_sweep},
    {"ack_flush_loop", has_stream_control, make_ack_flush_loop},
    {"stream_repair_loop", has_stream_control, make_stream_repair_loop},
    {"direct_upgrade_loop", wants_direct_upgrade, make_direct_upgrade_loop},
    {"sensing_delivery_loop", has_sensing_scheduler, make_sensing_delivery_loop},
    {"subscription_revalidation", has_channels, make_subscription_revalidation},
};

}  // namespace

std::span<const TaskRow> background_task_rows() { return kRows; }

}  // namespace zor::mesh::loops
