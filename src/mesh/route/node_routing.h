// How a node's routing parts are made and handed to the paths that use
// them: the receive path's forwarding families and the pingwave sides.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "mesh/route/forwarding.h"
#include "mesh/route/pingwave.h"

namespace zor::mesh {

class MeshNode;
struct Routing;

// Fills the graph, the flood discovery table, the forwarding counters, the
// route-hop tables and the pingwave state of a node being built.
void init_routing_parts(Routing& routing, size_t shards, uint64_t local_node_id);

// Contexts over the node's components (never the node itself).
ForwardingContext make_forwarding_context(const MeshNode& node);
PingwaveContext make_pingwave_context(const MeshNode& node);

// After a handshake: the graph learns the new neighbour at one hop from a
// synthetic announcement (sequence 0, ttl 1); nothing is forwarded.
void seed_neighbour(ProximityGraph& graph, uint64_t peer_node_id, const net::PeerAddr& addr);

}  // namespace zor::mesh
