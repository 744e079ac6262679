// The node's inbound entrances and exits: poll_shard and injected datagrams.
#include "mesh/inbound.h"
#include "mesh/lifecycle.h"
#include "mesh/node.h"
#include "mesh/transport.h"
#include "net/session/session_socket.h"

namespace zor::mesh {

Result<bus::PollResponse, bus::AdapterError> MeshNode::poll_shard(uint16_t shard_id, size_t limit) const {
    if (lifecycle_->shutdown_begun()) return Err(bus::AdapterError::fatal("MeshNode has been shut down"));
    return inbound_->queues->poll(shard_id, limit);
}

bool MeshNode::inject_datagram(std::vector<uint8_t> datagram, const SocketAddr& from) {
    return transport_->socket->inject(std::move(datagram), from);
}

}  // namespace zor::mesh
