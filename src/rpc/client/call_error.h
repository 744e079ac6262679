// RpcCallError: the one failure of every zrpc call this node makes, and the
// rules that turn a non-success response into one.
//
// Variants in declaration order, each printed by display() with its fixed
// template (lowercase hexadecimal throughout):
//   NoRoute          "no route to target {:#x}: {}"         target, reason
//   Timeout          "timeout after {}ms"                   elapsed_ms
//   ServerError      "server returned status {:#06x}: {}"   status, message
//   Transport        "transport: {}"                        the AdapterError
//   Codec            "codec ({}): {}"                       Encode|Decode, message
//   CapabilityDenied "capability denied: target {:#x} does not authorize zrpc:{}"
//   Cancelled        "call cancelled by caller", or, when the server ended
//                    the call itself (it shut down or stopped serving; status
//                    5 on the wire as for a caller's cancel), "call ended:
//                    the server shut down"
#pragma once

#include "bus/adapter.h"
#include "rpc/wire/message.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace zor::rpc {

enum class CodecDirection : std::uint8_t { Encode = 0, Decode = 1 };
std::string_view codec_direction_name(CodecDirection d);

// The text of a unary call whose completion slot closed without a response
// (its target's session went away, or the node shut down).
inline constexpr std::string_view kPendingSenderDropped = "rpc client pending sender dropped (no response will arrive)";

struct RpcCallError {
    enum class Kind : std::uint8_t {
        NoRoute = 0,
        Timeout = 1,
        ServerError = 2,
        Transport = 3,
        Codec = 4,
        CapabilityDenied = 5,
        Cancelled = 6,
    };
    Kind kind = Kind::Cancelled;
    std::uint64_t target = 0;        // NoRoute, CapabilityDenied
    std::uint64_t elapsed_ms = 0;    // Timeout
    std::uint16_t status = 0;        // ServerError: the response status's wire code
    std::string text;                // NoRoute: reason; ServerError, Codec: message; CapabilityDenied: service
    RpcHeaders headers;              // ServerError: the response's headers, in their order
    bus::AdapterError transport;     // Transport
    CodecDirection direction = CodecDirection::Encode;  // Codec
    bool by_server = false;          // Cancelled: the server ended the call, not this caller

    static RpcCallError no_route(std::uint64_t target, std::string reason);
    static RpcCallError timeout(std::uint64_t elapsed_ms);
    static RpcCallError server_error(std::uint16_t status, std::string message, RpcHeaders headers);
    static RpcCallError transport_error(bus::AdapterError e);
    static RpcCallError codec(CodecDirection d, std::string message);
    static RpcCallError capability_denied(std::uint64_t target, std::string service);
    static RpcCallError cancelled();
    // The server ended the call on its own (its shutdown, or the service's
    // teardown), with the status of a cancel.
    static RpcCallError server_shut_down();

    std::string display() const;
};

// A response body as text: the body when it is valid UTF-8, otherwise
// "<{} bytes of non-utf8 body>" with its length (the bytes are dropped).
std::string render_rpc_body(const Bytes& body);

// The ServerError of a non-success response: its wire status code, its body
// rendered as text, its headers moved out.
RpcCallError server_error_from(RpcResponse&& response);

}  // namespace zor::rpc
