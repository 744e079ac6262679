// The W3C trace context a request may carry (flag 0x0004): the caller's
// "traceparent" and, when not empty, "tracestate" headers. One value for
// both sides: the caller writes it, the server extracts it.
#pragma once

#include <string>

namespace zor::rpc {

struct TraceContext {
    std::string traceparent;
    std::string tracestate;
    friend bool operator==(const TraceContext&, const TraceContext&) = default;
};

}  // namespace zor::rpc
