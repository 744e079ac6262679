// RpcWireError: why a zrpc body did not decode, or why a value does not fit
// the wire's bounds. Labels are fixed texts naming the field.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zor::rpc {

struct RpcWireError {
    enum class Kind : std::uint8_t {
        Truncated,    // the input ended at `field` (also: an empty name)
        TooLong,      // `len` is over `max` for `field`
        InvalidUtf8,  // the name in `field` is not UTF-8
    };
    Kind kind = Kind::Truncated;
    std::string_view field;  // a static text
    std::uint64_t len = 0;
    std::uint64_t max = 0;

    static RpcWireError truncated(std::string_view f) { return {Kind::Truncated, f, 0, 0}; }
    static RpcWireError too_long(std::uint64_t l, std::uint64_t m, std::string_view f) {
        return {Kind::TooLong, f, l, m};
    }
    static RpcWireError invalid_utf8(std::string_view f) { return {Kind::InvalidUtf8, f, 0, 0}; }

    std::string display() const;
    friend bool operator==(const RpcWireError&, const RpcWireError&) = default;
};

}  // namespace zor::rpc
