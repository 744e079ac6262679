// Routing: routes to nodes reached through other nodes. The route table is
// the router's; route failover repairs and reinstalls routes as peers fail
// and recover. The proximity graph learns the mesh beyond the sessions from
// beacons; the forwarding paths pass on what is for others; pingwaves tell
// peers of a lost node; the route-hop tables gate hop-authenticated traffic.
#pragma once

#include <memory>

#include "mesh/session/route_failover.h"

namespace zor::mesh {

class ProximityGraph;
class DiscoveredNodeTable;
class ForwardCounters;
struct RouteHopState;
struct PingwaveState;
struct PingwaveContext;

struct Routing {
    std::shared_ptr<RouteFailover> failover;
    std::shared_ptr<ProximityGraph> graph;
    std::shared_ptr<DiscoveredNodeTable> discovered;
    std::shared_ptr<ForwardCounters> forward_counters;
    std::shared_ptr<RouteHopState> route_hop;
    std::shared_ptr<PingwaveState> pingwaves;
    // The pingwave sides' context, set once the node is assembled (before
    // anything runs that reads it).
    std::shared_ptr<const PingwaveContext> pingwave;
};

}  // namespace zor::mesh
