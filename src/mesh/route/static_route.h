// Static routes that a host installs by hand: traffic for a destination
// goes through the named next hop.
#pragma once

#include <cstdint>

#include "base/socket_addr.h"

namespace zor::mesh {

class MeshNode;

// Creates or replaces the static route to `dest_node_id` through
// `next_hop`, stamped now. Nothing is sent and the hop is not tested; the
// node's routed handshakes and forwarding take it from then on.
void add_static_route(const MeshNode& node, uint64_t dest_node_id, SocketAddr next_hop);

}  // namespace zor::mesh
