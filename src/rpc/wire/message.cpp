#include "rpc/wire/message.h"

#include "base/endian.h"
#include "base/utf8.h"

#include <cstring>

namespace zor::rpc {

namespace {

std::span<const std::uint8_t> as_span(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

void put_u8(BytesMut& out, std::uint8_t v) { out.push(v); }
template <class T>
void put_le(BytesMut& out, T v) {
    std::uint8_t b[sizeof(T)];
    store_le<T>(b, v);
    out.append(std::span<const std::uint8_t>(b, sizeof b));
}

Result<void, RpcWireError> check_headers_bounds(const RpcHeaders& headers) {
    if (headers.size() > kMaxHeaders) return Err(RpcWireError::too_long(headers.size(), kMaxHeaders, "headers"));
    for (const auto& h : headers) {
        if (h.name.size() > kMaxHeaderNameLen)
            return Err(RpcWireError::too_long(h.name.size(), kMaxHeaderNameLen, "header name"));
        if (h.value.size() > kMaxHeaderValueLen)
            return Err(RpcWireError::too_long(h.value.size(), kMaxHeaderValueLen, "header value"));
    }
    return {};
}

// What the decoders refuse beyond the length bounds: empty or non-UTF-8 names.
Result<void, RpcWireError> check_header_names(const RpcHeaders& headers) {
    for (const auto& h : headers) {
        if (h.name.empty()) return Err(RpcWireError::truncated("empty header name"));
        if (!is_valid_utf8(h.name)) return Err(RpcWireError::invalid_utf8("header name"));
    }
    return {};
}

Result<void, RpcWireError> check_body(const Bytes& body) {
    if (body.size() > kMaxBodyLen) return Err(RpcWireError::too_long(body.size(), kMaxBodyLen, "body"));
    return {};
}

void write_headers(const RpcHeaders& headers, BytesMut& out) {
    put_u8(out, static_cast<std::uint8_t>(headers.size()));
    for (const auto& h : headers) {
        put_u8(out, static_cast<std::uint8_t>(h.name.size()));
        out.append(as_span(h.name));
        put_le<std::uint16_t>(out, static_cast<std::uint16_t>(h.value.size()));
        out.append(as_span(h.value));
    }
}

void write_body(const Bytes& body, BytesMut& out) {
    put_le<std::uint32_t>(out, static_cast<std::uint32_t>(body.size()));
    out.append(body.span());
}

Result<Bytes, RpcWireError> read_body(RpcReader& r) {
    if (r.remaining() < 4) return Err(RpcWireError::truncated("body length"));
    const std::uint32_t len = load_le<std::uint32_t>(r.here());
    r.skip(4);
    if (len > kMaxBodyLen) return Err(RpcWireError::too_long(len, kMaxBodyLen, "body"));
    if (r.remaining() < len) return Err(RpcWireError::truncated("body bytes"));
    Bytes body = r.input().slice(r.position(), len);
    r.skip(len);
    return body;
}

}  // namespace

std::size_t rpc_headers_len(const RpcHeaders& headers) {
    std::size_t n = 1;
    for (const auto& h : headers) n += 3 + h.name.size() + h.value.size();
    return n;
}

Result<void, RpcWireError> check_request_wire_bounds(const RpcRequest& r) {
    if (r.service.size() > kMaxServiceLen)
        return Err(RpcWireError::too_long(r.service.size(), kMaxServiceLen, "service"));
    ZOR_TRY(check_headers_bounds(r.headers));
    return check_body(r.body);
}

Result<void, RpcWireError> check_response_wire_bounds(const RpcResponse& r) {
    ZOR_TRY(check_headers_bounds(r.headers));
    return check_body(r.body);
}

Result<void, RpcWireError> encode_rpc_headers(const RpcHeaders& headers, BytesMut& out) {
    ZOR_TRY(check_headers_bounds(headers));
    ZOR_TRY(check_header_names(headers));
    write_headers(headers, out);
    return {};
}

Result<RpcHeaders, RpcWireError> decode_rpc_headers(RpcReader& r) {
    if (r.remaining() < 1) return Err(RpcWireError::truncated("headers count"));
    const std::size_t count = *r.here();
    r.skip(1);
    if (count > kMaxHeaders) return Err(RpcWireError::too_long(count, kMaxHeaders, "headers"));
    RpcHeaders out;
    out.reserve(count);  // at most 32
    for (std::size_t i = 0; i < count; ++i) {
        if (r.remaining() < 1) return Err(RpcWireError::truncated("header name length"));
        const std::size_t name_len = *r.here();
        r.skip(1);
        if (name_len == 0) return Err(RpcWireError::truncated("empty header name"));
        if (name_len > kMaxHeaderNameLen)
            return Err(RpcWireError::too_long(name_len, kMaxHeaderNameLen, "header name"));
        if (r.remaining() < name_len) return Err(RpcWireError::truncated("header name bytes"));
        std::span<const std::uint8_t> name(r.here(), name_len);
        if (!is_valid_utf8(name)) return Err(RpcWireError::invalid_utf8("header name"));
        r.skip(name_len);
        if (r.remaining() < 2) return Err(RpcWireError::truncated("header value length"));
        const std::size_t value_len = load_le<std::uint16_t>(r.here());
        r.skip(2);
        if (value_len > kMaxHeaderValueLen)
            return Err(RpcWireError::too_long(value_len, kMaxHeaderValueLen, "header value"));
        if (r.remaining() < value_len) return Err(RpcWireError::truncated("header value bytes"));
        RpcHeader h;
        h.name.assign(reinterpret_cast<const char*>(name.data()), name.size());
        h.value.assign(reinterpret_cast<const char*>(r.here()), value_len);
        r.skip(value_len);
        out.push_back(std::move(h));
    }
    return out;
}

std::size_t RpcRequest::encoded_len() const {
    return 1 + service.size() + 8 + 2 + rpc_headers_len(headers) + 4 + body.size();
}

Result<void, RpcWireError> RpcRequest::encode(const RpcRequest& r, BytesMut& out) {
    ZOR_TRY(check_request_wire_bounds(r));
    if (r.service.empty()) return Err(RpcWireError::truncated("empty service name"));
    if (!is_valid_utf8(r.service)) return Err(RpcWireError::invalid_utf8("service"));
    ZOR_TRY(check_header_names(r.headers));
    out.reserve(out.size() + r.encoded_len());
    put_u8(out, static_cast<std::uint8_t>(r.service.size()));
    out.append(as_span(r.service));
    put_le<std::uint64_t>(out, r.deadline_ns);
    put_le<std::uint16_t>(out, r.flags);
    write_headers(r.headers, out);
    write_body(r.body, out);
    return {};
}

Result<RpcRequest, RpcWireError> RpcRequest::decode(Bytes input) {
    RpcReader r(std::move(input));
    RpcRequest req;
    if (r.remaining() < 1) return Err(RpcWireError::truncated("service length"));
    const std::size_t service_len = *r.here();
    r.skip(1);
    if (service_len == 0) return Err(RpcWireError::truncated("empty service name"));
    if (r.remaining() < service_len) return Err(RpcWireError::truncated("service bytes"));
    std::span<const std::uint8_t> service(r.here(), service_len);
    if (!is_valid_utf8(service)) return Err(RpcWireError::invalid_utf8("service"));
    req.service.assign(reinterpret_cast<const char*>(service.data()), service.size());
    r.skip(service_len);
    if (r.remaining() < 8) return Err(RpcWireError::truncated("deadline_ns"));
    req.deadline_ns = load_le<std::uint64_t>(r.here());
    r.skip(8);
    if (r.remaining() < 2) return Err(RpcWireError::truncated("flags"));
    req.flags = load_le<std::uint16_t>(r.here());
    r.skip(2);
    req.headers = ZOR_TRY(decode_rpc_headers(r));
    req.body = ZOR_TRY(read_body(r));
    return req;
}

std::size_t RpcResponse::encoded_len() const { return 2 + rpc_headers_len(headers) + 4 + body.size(); }

Result<void, RpcWireError> RpcResponse::encode(const RpcResponse& r, BytesMut& out) {
    ZOR_TRY(check_response_wire_bounds(r));
    ZOR_TRY(check_header_names(r.headers));
    out.reserve(out.size() + r.encoded_len());
    put_le<std::uint16_t>(out, r.status.wire());
    write_headers(r.headers, out);
    write_body(r.body, out);
    return {};
}

Result<RpcResponse, RpcWireError> RpcResponse::decode(Bytes input) {
    RpcReader r(std::move(input));
    RpcResponse resp;
    if (r.remaining() < 2) return Err(RpcWireError::truncated("status"));
    resp.status = RpcStatus::from_wire(load_le<std::uint16_t>(r.here()));
    r.skip(2);
    resp.headers = ZOR_TRY(decode_rpc_headers(r));
    resp.body = ZOR_TRY(read_body(r));
    return resp;
}

}  // namespace zor::rpc
