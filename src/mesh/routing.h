// Routing: routes to nodes reached through other nodes. The route table is
// the router's; route failover repairs and reinstalls routes as peers fail
// and recover.
#pragma once

#include <memory>

#include "mesh/session/route_failover.h"

namespace zor::mesh {

struct Routing {
    std::shared_ptr<RouteFailover> failover;
};

}  // namespace zor::mesh
