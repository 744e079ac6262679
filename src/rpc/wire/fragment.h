// Responses too large for one packet go out as fragments: each an ordinary
// RESPONSE with status Ok, the single header "zrpc-response-fragment-v1"
// whose 6-byte value is (u32 total encoded length, u16 index), and a
// 4,096-byte slice of the whole response's encoding as its body.
#pragma once

#include "rpc/wire/message.h"

#include <cstddef>
#include <string_view>
#include <vector>

namespace zor::rpc {

inline constexpr std::size_t kSinglePacketLimit = 8104;          // whole frame, hash word included
inline constexpr std::size_t kUnfragmentedMaxEncoded = 8104 - 32;  // 8,072
inline constexpr std::size_t kLargeResponseLimit = 1024 * 1024;
inline constexpr std::size_t kFragmentSlice = 4096;

// Status Internal, no headers, body "large RPC response: {message}; handler
// may have completed; do not automatically retry".
RpcResponse large_response_failure(std::string_view message);

// Status Internal, no headers, a text naming the wire bound the response
// breaks: such a response cannot be encoded without corrupting its frame.
RpcResponse wire_bounds_failure(const RpcWireError& error);

// Appends to `out` what to send for `response`: the response itself (its
// encoding fits one packet), two to 256 fragments, or one failure response
// (reserved fragment header, over 1 MiB encoded, or beyond the wire bounds).
// Fragment bodies share one buffer holding the encoding.
void fragment_response(RpcResponse response, std::vector<RpcResponse>& out);

}  // namespace zor::rpc
