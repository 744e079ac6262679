#include "rpc/client/client_state.h"

#include "mesh/cancel_table.h"
#include "mesh/node.h"
#include "mesh/node_core.h"
#include "mesh/rpc_state.h"

namespace zor::rpc {

RpcClientState::RpcClientState(std::uint64_t local_node_id, std::uint64_t origin,
                               std::shared_ptr<mesh::CancelTable> cancels)
    : local_node_id_(local_node_id),
      events_(std::make_shared<CallEvents>(local_node_id)),
      channels_(origin),
      cancels_(std::move(cancels)) {}

void RpcClientState::set_cancel_sender(CancelFrameSender sender) {
    cancel_out_.store(sender ? std::make_shared<const CancelFrameSender>(std::move(sender)) : nullptr);
}

void RpcClientState::send_call_cancel(std::uint64_t target, const ServiceChannels& channels,
                                      std::uint64_t call_id) const {
    const auto out = cancel_out_.load();
    if (!out) {
        cancels_unsent_.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    const std::uint64_t hash = channels.request.channel_hash();
    (*out)(target, hash, channels.request_stream_id(), build_cancel_frame(origin(), call_id, hash));
}

const std::shared_ptr<RpcClientState>& client_state(const mesh::MeshNode& node) {
    mesh::RpcState& rpc = *node.rpc();
    std::call_once(rpc.client_once, [&] {
        rpc.client = std::make_shared<RpcClientState>(node.node_id(), node.core()->identity.origin_hash(), rpc.cancels);
    });
    return rpc.client;
}

void CallCancelGuard::release() {
    auto state = std::move(state_);
    if (!state) return;
    state->pending().cancel_locally(call_id_);
    if (!completed_) state->send_call_cancel(target_, *channels_, call_id_);
    channels_.reset();
}

}  // namespace zor::rpc
