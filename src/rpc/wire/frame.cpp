#include "rpc/wire/frame.h"

#include "base/endian.h"

#include <cstring>
#include <vector>

namespace zor::rpc {

void write_rpc_meta(std::uint8_t* out, const RpcFrameHeader& h) noexcept {
    out[0] = h.kind;
    out[1] = h.flags;
    out[2] = 0;
    out[3] = 0;
    store_le<std::uint64_t>(out + 4, h.origin);
    store_le<std::uint64_t>(out + 12, h.call_id);
    store_le<std::uint32_t>(out + 20, 0);
}

void write_rpc_frame_header(std::uint8_t* out, const RpcFrameHeader& h) noexcept {
    write_rpc_meta(out, h);
    store_le<std::uint64_t>(out + 24, h.channel_hash);
}

std::optional<RpcFrameHeader> parse_rpc_frame_header(std::span<const std::uint8_t> frame) noexcept {
    if (frame.size() < kRpcFrameHeaderLen) return std::nullopt;
    RpcFrameHeader h;
    h.kind = frame[0];
    h.flags = frame[1];
    h.origin = load_le<std::uint64_t>(frame.data() + 4);
    h.call_id = load_le<std::uint64_t>(frame.data() + 12);
    h.channel_hash = load_le<std::uint64_t>(frame.data() + 24);
    return h;
}

Bytes build_rpc_frame(const RpcFrameHeader& h, std::span<const std::uint8_t> body) {
    std::vector<std::uint8_t> v(kRpcFrameHeaderLen + body.size());
    write_rpc_frame_header(v.data(), h);
    if (!body.empty()) std::memcpy(v.data() + kRpcFrameHeaderLen, body.data(), body.size());
    return Bytes::from_vector(std::move(v));
}

}  // namespace zor::rpc
