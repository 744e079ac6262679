#include "rpc/client/call_error.h"
#include "base/hex.h"

#include "base/utf8.h"

#include <cstdio>

namespace zor::rpc {

std::string_view codec_direction_name(CodecDirection d) { return d == CodecDirection::Encode ? "Encode" : "Decode"; }

RpcCallError RpcCallError::no_route(std::uint64_t target, std::string reason) {
    RpcCallError e{Kind::NoRoute};
    e.target = target;
    e.text = std::move(reason);
    return e;
}

RpcCallError RpcCallError::timeout(std::uint64_t elapsed_ms) {
    RpcCallError e{Kind::Timeout};
    e.elapsed_ms = elapsed_ms;
    return e;
}

RpcCallError RpcCallError::server_error(std::uint16_t status, std::string message, RpcHeaders headers) {
    RpcCallError e{Kind::ServerError};
    e.status = status;
    e.text = std::move(message);
    e.headers = std::move(headers);
    return e;
}

RpcCallError RpcCallError::transport_error(bus::AdapterError err) {
    RpcCallError e{Kind::Transport};
    e.transport = std::move(err);
    return e;
}

RpcCallError RpcCallError::codec(CodecDirection d, std::string message) {
    RpcCallError e{Kind::Codec};
    e.direction = d;
    e.text = std::move(message);
    return e;
}

RpcCallError RpcCallError::capability_denied(std::uint64_t target, std::string service) {
    RpcCallError e{Kind::CapabilityDenied};
    e.target = target;
    e.text = std::move(service);
    return e;
}

RpcCallError RpcCallError::cancelled() { return RpcCallError{Kind::Cancelled}; }

RpcCallError RpcCallError::server_shut_down() {
    RpcCallError e{Kind::Cancelled};
    e.by_server = true;
    return e;
}

namespace {

// "0x" and the digits without zero fill ({:#x}).

}  // namespace

std::string RpcCallError::display() const {
    switch (kind) {
        case Kind::NoRoute: return "no route to target " + hex_0x(target) + ": " + text;
        case Kind::Timeout: return "timeout after " + std::to_string(elapsed_ms) + "ms";
        case Kind::ServerError: {
            char code[8];
            std::snprintf(code, sizeof code, "0x%04x", static_cast<unsigned>(status));
            return std::string("server returned status ") + code + ": " + text;
        }
        case Kind::Transport: return "transport: " + transport.display();
        case Kind::Codec: return "codec (" + std::string(codec_direction_name(direction)) + "): " + text;
        case Kind::CapabilityDenied:
            return "capability denied: target " + hex_0x(target) + " does not authorize zrpc:" + text;
        case Kind::Cancelled: return by_server ? "call ended: the server shut down" : "call cancelled by caller";
    }
    return {};
}

std::string render_rpc_body(const Bytes& body) {
    const std::span<const std::uint8_t> bytes(body.data(), body.size());
    if (is_valid_utf8(bytes)) return std::string(reinterpret_cast<const char*>(body.data()), body.size());
    return "<" + std::to_string(body.size()) + " bytes of non-utf8 body>";
}

RpcCallError server_error_from(RpcResponse&& response) {
    return RpcCallError::server_error(response.status.wire(), render_rpc_body(response.body),
                                      std::move(response.headers));
}

}  // namespace zor::rpc
