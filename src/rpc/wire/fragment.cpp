#include "rpc/wire/fragment.h"

#include "base/endian.h"

#include <algorithm>
#include <string>

namespace zor::rpc {

RpcResponse large_response_failure(std::string_view message) {
    RpcResponse r;
    r.status = RpcStatus::Kind::Internal;
    r.body = Bytes::from_string("large RPC response: " + std::string(message) +
                                "; handler may have completed; do not automatically retry");
    return r;
}

RpcResponse wire_bounds_failure(const RpcWireError& error) {
    RpcResponse r;
    r.status = RpcStatus::Kind::Internal;
    r.body = Bytes::from_string("RPC response exceeds the wire bounds (" + error.display() +
                                "); it was not sent. The handler may have completed; do not automatically retry.");
    return r;
}

void fragment_response(RpcResponse response, std::vector<RpcResponse>& out) {
    for (const auto& h : response.headers) {
        if (h.name == kFragmentHeader) {
            out.push_back(large_response_failure("reserved fragment header in handler response"));
            return;
        }
    }
    const std::size_t total = response.encoded_len();
    if (total > kLargeResponseLimit) {
        out.push_back(large_response_failure("encoded response exceeds 1048576-byte limit"));
        return;
    }
    // A length over its field's width would be cut on encoding and the
    // caller would read a different response: refuse it instead.
    if (auto ok = check_response_wire_bounds(response); !ok) {
        out.push_back(wire_bounds_failure(ok.error()));
        return;
    }
    if (total <= kUnfragmentedMaxEncoded) {
        out.push_back(std::move(response));
        return;
    }
    BytesMut buf(total);
    if (auto ok = RpcResponse::encode(response, buf); !ok) {  // an empty or non-UTF-8 header name
        out.push_back(wire_bounds_failure(ok.error()));
        return;
    }
    const Bytes encoding = buf.freeze();
    response = RpcResponse{};  // the encoding holds all of it now
    for (std::size_t index = 0; index * kFragmentSlice < total; ++index) {
        const std::size_t off = index * kFragmentSlice;
        const std::size_t len = std::min(kFragmentSlice, total - off);
        std::string value(6, '\0');
        store_le<std::uint32_t>(reinterpret_cast<std::uint8_t*>(value.data()), static_cast<std::uint32_t>(total));
        store_le<std::uint16_t>(reinterpret_cast<std::uint8_t*>(value.data()) + 4, static_cast<std::uint16_t>(index));
        RpcResponse frag;
        frag.status = RpcStatus::Kind::Ok;
        frag.headers.push_back(RpcHeader{std::string(kFragmentHeader), std::move(value)});
        frag.body = encoding.slice(off, len);
        out.push_back(std::move(frag));
    }
}

}  // namespace zor::rpc
