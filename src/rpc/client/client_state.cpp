#include "rpc/client/client_state.h"

#include "base/endian.h"
#include "mesh/cancel_table.h"
#include "mesh/node.h"
#include "mesh/node_core.h"
#include "mesh/rpc_state.h"
#include "rpc/wire/frame.h"

namespace zor::rpc {

RpcClientState::RpcClientState(std::uint64_t local_node_id, std::uint64_t origin,
                               std::shared_ptr<mesh::CancelTable> cancels)
    : local_node_id_(local_node_id),
      events_(std::make_shared<CallEvents>(local_node_id)),
      channels_(origin),
      cancels_(std::move(cancels)) {}

void RpcClientState::set_frame_sender(CallFrameSender sender) {
    frames_out_.store(sender ? std::make_shared<const CallFrameSender>(std::move(sender)) : nullptr);
}

void RpcClientState::send_frame(std::uint64_t target, const ServiceChannels& channels, Bytes frame) const {
    const auto out = frames_out_.load();
    if (!out) {
        frames_unsent_.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    (*out)(target, channels.request.channel_hash(), channels.request_stream_id(), std::move(frame));
}

void RpcClientState::send_call_cancel(std::uint64_t target, const ServiceChannels& channels,
                                      std::uint64_t call_id) const {
    send_frame(target, channels, build_cancel_frame(origin(), call_id, channels.request.channel_hash()));
}

void RpcClientState::send_request_grant(std::uint64_t target, const ServiceChannels& channels, std::uint64_t call_id,
                                        std::uint32_t count) const {
    RpcFrameHeader h;
    h.kind = static_cast<std::uint8_t>(RpcFrameKind::RequestGrant);
    h.origin = origin();
    h.call_id = call_id;
    h.channel_hash = channels.request.channel_hash();
    std::uint8_t n[4];
    store_be(n, count);
    send_frame(target, channels, build_rpc_frame(h, n));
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
