#include "mesh/route/node_routing.h"

#include "mesh/inbound.h"
#include "mesh/lifecycle.h"
#include "mesh/node.h"
#include "mesh/node_core.h"
#include "mesh/routing.h"
#include "mesh/transport.h"
#include "net/router.h"

namespace zor::mesh {

void init_routing_parts(Routing& routing, size_t shards, uint64_t local_node_id) {
    routing.graph = std::make_shared<ProximityGraph>(local_node_id, ProximitySettings::for_node(), shards);
    routing.discovered = std::make_shared<DiscoveredNodeTable>(shards);
    routing.forward_counters = std::make_shared<ForwardCounters>();
    routing.route_hop = std::make_shared<RouteHopState>(shards);
    routing.pingwaves = std::make_shared<PingwaveState>(shards);
}

ForwardingContext make_forwarding_context(const MeshNode& node) {
    const Routing& r = *node.routing();
    return ForwardingContext{node.peers(),
                             node.transport()->sender(),
                             node.transport()->router->routes(),
                             node.inbound()->blocked,
                             r.graph,
                             r.discovered,
                             r.route_hop,
                             r.forward_counters,
                             node.node_id()};
}

PingwaveContext make_pingwave_context(const MeshNode& node) {
    return PingwaveContext{node.routing()->pingwaves, make_forwarding_context(node),
                           SendContext{node.peers(), node.transport()->sender(), node.node_id(),
                                       static_cast<uint32_t>(node.node_id())},
                           node.lifecycle()->executor()};
}

void seed_neighbour(ProximityGraph& graph, uint64_t peer_node_id, const net::PeerAddr& addr) {
    const GraphNow now = GraphNow::read();
    (void)graph.handle_announcement(neighbour_announcement(peer_node_id, now.wall_us), graph_id_for(peer_node_id), addr,
                                    now);
}

}  // namespace zor::mesh
