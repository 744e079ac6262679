// zrpc REQUEST and RESPONSE bodies and the header list they share.
//
// REQUEST body:  u8 service length, service, u64 deadline_ns, u16 flags,
//                header list, u32 body length, body.
// RESPONSE body: u16 status, header list, u32 body length, body.
// Header list:   u8 count, then per header u8 name length, name,
//                u16 value length, value.
//
// Decoders never read past their input, report the first violation in field
// order, and hand the body out as a slice of the input (no copy); bytes after
// the body are ignored. Encoders check the wire bounds before writing
// anything: a length wider than its field would otherwise be cut and the
// frame would go out corrupt. On a refusal the buffer is left unchanged.
#pragma once

#include "base/bytes.h"
#include "base/error.h"
#include "rpc/wire/error.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zor::rpc {

inline constexpr std::size_t kMaxServiceLen = 255;
inline constexpr std::size_t kMaxHeaders = 32;
inline constexpr std::size_t kMaxHeaderNameLen = 64;
inline constexpr std::size_t kMaxHeaderValueLen = 4096;
inline constexpr std::size_t kMaxBodyLen = 4 * 1024 * 1024;

// Reserved header names.
inline constexpr std::string_view kFragmentHeader = "zrpc-response-fragment-v1";
inline constexpr std::string_view kStreamingHeader = "zrpc-streaming";
inline constexpr std::string_view kLocalCancelHeader = "zrpc-local-cancel";
inline constexpr std::string_view kRequestWindowHeader = "zrpc-request-window-initial";
inline constexpr std::string_view kStreamWindowHeader = "zrpc-stream-window-initial";
inline constexpr std::string_view kOrgAdmissionHeader = "zor-org-admission";

// The response status: a named status 0..9, or an application code. An
// application code below 10 goes out as that number and comes back as the
// named status of that number.
class RpcStatus {
public:
    enum class Kind : std::uint8_t {
        Ok = 0,
        UnknownService = 1,
        Unassigned = 2,  // never produced here; a peer's 2 decodes as this
        DeadlineExceeded = 3,
        Overloaded = 4,
        Cancelled = 5,
        Internal = 6,
        MalformedRequest = 7,
        CapabilityDenied = 8,
        AdmissionRefused = 9,
        Application = 10,
    };

    constexpr RpcStatus() = default;
    constexpr RpcStatus(Kind k) : kind_(k), code_(static_cast<std::uint16_t>(k)) {}  // NOLINT: named statuses convert
    static constexpr RpcStatus application(std::uint16_t code) {
        RpcStatus s;
        s.kind_ = Kind::Application;
        s.code_ = code;
        return s;
    }
    // The status a wire code stands for.
    static constexpr RpcStatus from_wire(std::uint16_t code) {
        return code < 10 ? RpcStatus(static_cast<Kind>(code)) : application(code);
    }

    constexpr Kind kind() const { return kind_; }
    // The value written on the wire.
    constexpr std::uint16_t wire() const { return code_; }

    friend constexpr bool operator==(const RpcStatus&, const RpcStatus&) = default;

private:
    Kind kind_ = Kind::Ok;
    std::uint16_t code_ = 0;
};

struct RpcHeader {
    std::string name;   // UTF-8, 1..64 bytes
    std::string value;  // any bytes, at most 4,096

    friend bool operator==(const RpcHeader&, const RpcHeader&) = default;
};
using RpcHeaders = std::vector<RpcHeader>;

// Reads a body from front to back; never past its end.
class RpcReader {
public:
    explicit RpcReader(Bytes input) : in_(std::move(input)) {}
    std::size_t remaining() const { return in_.size() - pos_; }
    std::size_t position() const { return pos_; }
    const Bytes& input() const { return in_; }
    const std::uint8_t* here() const { return in_.data() + pos_; }
    void skip(std::size_t n) { pos_ += n; }

private:
    Bytes in_;
    std::size_t pos_ = 0;
};

struct RpcRequest {
    std::string service;
    RpcHeaders headers;
    Bytes body;
    std::uint64_t deadline_ns = 0;  // absolute wall clock, ns since 1970; 0 = none
    std::uint16_t flags = 0;

    // Exact length of the encoding (16 + service + headers' 3 + name + value + body).
    std::size_t encoded_len() const;
    // Appends the REQUEST body after checking the wire bounds.
    static Result<void, RpcWireError> encode(const RpcRequest& r, BytesMut& out);
    // The input is the frame from offset 32 on.
    static Result<RpcRequest, RpcWireError> decode(Bytes input);

    friend bool operator==(const RpcRequest&, const RpcRequest&) = default;
};

struct RpcResponse {
    RpcHeaders headers;
    Bytes body;
    RpcStatus status;

    std::size_t encoded_len() const;  // 7 + headers' 3 + name + value + body
    static Result<void, RpcWireError> encode(const RpcResponse& r, BytesMut& out);
    static Result<RpcResponse, RpcWireError> decode(Bytes input);

    friend bool operator==(const RpcResponse&, const RpcResponse&) = default;
};

// Bytes a header list takes on the wire.
std::size_t rpc_headers_len(const RpcHeaders& headers);
// Appends a header list after checking its bounds.
Result<void, RpcWireError> encode_rpc_headers(const RpcHeaders& headers, BytesMut& out);
// Reads one header list at the reader and advances past it.
Result<RpcHeaders, RpcWireError> decode_rpc_headers(RpcReader& reader);

// The wire-bounds check: service over 255, more than 32 headers, a name over
// 64, a value over 4,096, a body over 4 MiB; the first violation in that
// order, headers in list order, name before value.
Result<void, RpcWireError> check_request_wire_bounds(const RpcRequest& r);
// The same limits for what a response carries (headers, then body).
Result<void, RpcWireError> check_response_wire_bounds(const RpcResponse& r);

}  // namespace zor::rpc
