// The zrpc frame: a 24-byte event header (kind, flags, reserved, origin,
// call id, checksum 0), the 64-bit hash of the channel it is published on,
// then the kind's body. All integers little-endian.
#pragma once

#include "base/bytes.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

namespace zor::rpc {

inline constexpr std::size_t kRpcMetaLen = 24;     // the event header alone
inline constexpr std::size_t kRpcFrameHeaderLen = 32;  // with the channel-hash word

enum class RpcFrameKind : std::uint8_t {
    Request = 16,
    Response = 17,
    Cancel = 18,
    RequestGrant = 20,  // response-stream credit
    RequestChunk = 21,  // REQUEST_END when its flags carry the end bit
    UploadGrant = 22,   // upload credit
};

// REQUEST flag bits.
inline constexpr std::uint16_t FLAG_RPC_STREAMING_RESPONSE = 0x0002;
inline constexpr std::uint16_t FLAG_RPC_TRACE_CONTEXT = 0x0004;
inline constexpr std::uint16_t FLAG_RPC_CLIENT_STREAMING_REQUEST = 0x0010;
inline constexpr std::uint16_t FLAG_RPC_REQUEST_END = 0x0020;
inline constexpr std::uint16_t FLAG_RPC_ACCEPTS_FRAGMENTS = 0x0040;

struct RpcFrameHeader {
    std::uint8_t kind = 0;
    std::uint8_t flags = 0;  // 0 in every frame this node sends
    std::uint64_t origin = 0;
    std::uint64_t call_id = 0;
    std::uint64_t channel_hash = 0;  // absent from frames built without the word

    friend bool operator==(const RpcFrameHeader&, const RpcFrameHeader&) = default;
};

// Writes the 24-byte event header at `out` (reserved and checksum 0).
void write_rpc_meta(std::uint8_t* out, const RpcFrameHeader& h) noexcept;
// Writes all 32 bytes (event header and channel hash) at `out`.
void write_rpc_frame_header(std::uint8_t* out, const RpcFrameHeader& h) noexcept;

// Reads the 32-byte header of a frame; nullopt when it is shorter.
std::optional<RpcFrameHeader> parse_rpc_frame_header(std::span<const std::uint8_t> frame) noexcept;

// A whole frame: header, channel hash, then `body` (copied once).
Bytes build_rpc_frame(const RpcFrameHeader& h, std::span<const std::uint8_t> body);

// What a node delivers on a served service's request channel.
struct InboundRpcFrame {
    Bytes payload;               // the whole frame, header and channel hash included
    std::uint64_t session = 0;   // the peer session it arrived on
    std::uint64_t origin = 0;    // origin hash attached by the delivering session
    std::uint64_t from = 0;      // sending node id; 0 when not known
    // The carrying packet's stream credit (may be null): a holder keeps the
    // sender from sending more until it lets go.
    std::shared_ptr<const void> credit = nullptr;
};

}  // namespace zor::rpc
