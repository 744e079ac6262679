// The W3C trace context a call carries: a caller sends it as the
// "traceparent" and optional "tracestate" request headers (flag 0x0004), a
// server reads it back from them.
#pragma once

#include <string>

namespace zor::rpc {

struct TraceContext {
    std::string traceparent;
    std::string tracestate;
    friend bool operator==(const TraceContext&, const TraceContext&) = default;
};

}  // namespace zor::rpc
