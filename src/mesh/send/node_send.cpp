// The node's send operations: each takes the send context (copies of the
// components it needs) and hands the work to the send paths, so no task
// holds the node.
#include "mesh/node.h"
#include "mesh/node_core.h"
#include "mesh/send/direct_send.h"
#include "mesh/transport.h"

namespace zor::mesh {
namespace {

SendContext send_context(const MeshNode& node) {
    return SendContext{node.peers(), node.transport()->sender(), node.node_id(),
                       static_cast<uint32_t>(node.node_id())};
}

}  // namespace

rt::Task<Result<void, bus::AdapterError>> MeshNode::push_to(SocketAddr peer, std::vector<Bytes> events,
                                                            uint16_t shard) const {
    return mesh::push_to(send_context(*this), peer, EventBatch{std::move(events), shard});
}

rt::Task<Result<void, bus::AdapterError>> MeshNode::send_subprotocol(SocketAddr peer, uint16_t subprotocol,
                                                                     Bytes payload) const {
    return mesh::send_subprotocol(send_context(*this), peer, subprotocol, std::move(payload));
}

rt::Task<Result<void, bus::AdapterError>> MeshNode::send_subprotocol_to_session(uint64_t node_id, uint16_t subprotocol,
                                                                                Bytes payload) const {
    return mesh::send_subprotocol_to_session(send_context(*this), node_id, subprotocol, std::move(payload));
}

}  // namespace zor::mesh
