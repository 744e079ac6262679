// A REQUEST with no flags at all, sent to a streaming service, gets the flags
// the service's shape needs; a REQUEST with any flag is judged as it is.
#pragma once

#include "rpc/wire/frame.h"

#include <cstdint>

namespace zor::rpc {

// Service shapes: 0 unary, 1 server-streaming, 2 client-streaming, 3 duplex.
enum class RpcServiceShape : std::uint8_t { Unary = 0, ServerStreaming = 1, ClientStreaming = 2, Duplex = 3 };

// Flags a flagless REQUEST gets for `shape` (0 for unary and unknown shapes).
std::uint16_t shape_default_flags(std::uint8_t shape);

// The frame unchanged, or a copy whose REQUEST body is re-encoded with the
// shape's flags (header, call id and channel hash as received).
InboundRpcFrame default_streaming_request_flags(InboundRpcFrame frame, std::uint8_t shape);

}  // namespace zor::rpc
