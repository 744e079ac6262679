#include "mesh/route/static_route.h"

#include "mesh/node.h"
#include "mesh/transport.h"
#include "net/peer_addr.h"
#include "net/router.h"
#include "net/routing_table.h"

namespace zor::mesh {

void add_static_route(const MeshNode& node, uint64_t dest_node_id, SocketAddr next_hop) {
  node.transport()->router->routes()->add_route(dest_node_id, net::PeerAddr::udp(next_hop));
}

}  // namespace zor::mesh
