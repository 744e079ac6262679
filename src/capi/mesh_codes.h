// How the mesh exports turn core failures and their text arguments into
// codes of the mesh family.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>

#include "base/socket_addr.h"
#include "bus/adapter.h"
#include "capi/mesh_handle.h"

namespace zor::mesh {
struct TraversalError;
}

namespace zor::capi {

// Connection kind -111, every other kind -114.
int32_t adapter_code(const bus::AdapterError& e) noexcept;
// -130 minus the kind's number.
int32_t traversal_code(const mesh::TraversalError& e) noexcept;
// Backpressure -112, not connected -113, superseded -117, transport -114,
// too large -118.
int32_t stream_code(const mesh::streams::StreamError& e) noexcept;
// A channel operation's failure: -116 for a membership request rejected as
// Unauthorized (the connection text "membership request rejected: " then,
// white space trimmed, "Some(Unauthorized)"), -115 for everything else.
int32_t channel_error_code(const bus::AdapterError& e) noexcept;

// A peer's static public key text: not UTF-8 -2; anything but 64 hex
// digits (either case) -111.
std::variant<std::array<uint8_t, 32>, int32_t> decode_peer_key(const char* text) noexcept;
// A literal socket address text (no host names, no blanks), or nothing.
std::optional<SocketAddr> parse_socket_addr(std::string_view text) noexcept;

}  // namespace zor::capi
