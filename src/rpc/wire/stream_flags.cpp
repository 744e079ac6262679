#include "rpc/wire/stream_flags.h"

#include "rpc/wire/message.h"

namespace zor::rpc {

std::uint16_t shape_default_flags(std::uint8_t shape) {
    switch (shape) {
        case 1: return FLAG_RPC_STREAMING_RESPONSE;
        case 2: return FLAG_RPC_CLIENT_STREAMING_REQUEST;
        case 3: return FLAG_RPC_STREAMING_RESPONSE | FLAG_RPC_CLIENT_STREAMING_REQUEST;
        default: return 0;
    }
}

InboundRpcFrame default_streaming_request_flags(InboundRpcFrame frame, std::uint8_t shape) {
    if (shape == 0 || frame.payload.size() < kRpcFrameHeaderLen ||
        frame.payload[0] != static_cast<std::uint8_t>(RpcFrameKind::Request))
        return frame;
    auto req = RpcRequest::decode(frame.payload.slice(kRpcFrameHeaderLen));
    if (!req || req->flags != 0) return frame;
    req->flags = shape_default_flags(shape);
    if (req->flags == 0) return frame;  // an unknown shape leaves it flagless
    BytesMut out(kRpcFrameHeaderLen + req->encoded_len());
    out.append(std::span<const std::uint8_t>(frame.payload.data(), kRpcFrameHeaderLen));
    if (!RpcRequest::encode(*req, out)) return frame;  // decoded, so within bounds
    frame.payload = out.freeze();
    return frame;
}

}  // namespace zor::rpc
