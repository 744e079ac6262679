// How every outgoing call is framed on the caller's side, whatever its shape:
// the service's two channels (cached per node), the request's deadline as
// absolute Unix time, the trace-context headers and the CANCEL frame.
#pragma once

#include "base/error.h"
#include "base/sharded_map.h"
#include "rpc/client/call_error.h"
#include "rpc/wire/message.h"
#include "rpc/wire/trace_context.h"
#include "wire/channel_key.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace zor::rpc {

// The two channels of one service as this node calls it. Never changed once
// built; shared by the cache and every call that uses it.
//   request: "{service}.requests"
//   reply:   "{service}.replies.{origin as 16 lowercase hex digits}"
// The origin hash names the calling node, so each caller has its own reply
// channel per service.
struct ServiceChannels {
    wire::ChannelKey request;
    wire::ChannelKey reply;

    // The stream a call's frames travel on: the request channel's hash with
    // bit 48 set.
    std::uint64_t request_stream_id() const { return request.channel_hash() | (std::uint64_t{1} << 48); }
};

// Service name -> its ServiceChannels, for one node (one origin hash). Grows
// only: a new service is cached while fewer than 256 are held (a race at the
// edge may leave a few more); past that each call builds its own value.
class ServiceChannelCache {
public:
    static constexpr std::size_t kMaxEntries = 256;

    explicit ServiceChannelCache(std::uint64_t origin);

    // The channels of `service`, or NoRoute for `target` with "invalid
    // service name: {}" / "invalid reply channel name: {}" around the
    // channel-name error's text (nothing is cached then).
    Result<std::shared_ptr<const ServiceChannels>, RpcCallError> resolve(std::uint64_t target,
                                                                         std::string_view service);
    std::size_t size() const { return map_.len(); }
    std::uint64_t origin() const { return origin_; }

private:
    std::uint64_t origin_;
    ShardedMap<std::string, std::shared_ptr<const ServiceChannels>> map_;
};

// The request's deadline field for a deadline on the monotonic clock:
// wall + (deadline - now), saturating at the largest u64, or wall - (now -
// deadline), saturating at 0, for one that has passed. `wall_ns` is the wall
// clock in ns since 1970 (0 before it).
std::uint64_t deadline_to_unix_ns(std::chrono::steady_clock::time_point deadline,
                                  std::chrono::steady_clock::time_point now, std::uint64_t wall_ns);
// The same on the current clocks.
std::uint64_t deadline_to_unix_ns(std::chrono::steady_clock::time_point deadline);


// ("traceparent", traceparent) always, then ("tracestate", tracestate) when
// it is not empty.
RpcHeaders trace_context_headers(const TraceContext& trace);

// The 32-byte CANCEL frame of a call: kind 18, the caller's origin hash, the
// call id, the request channel's hash.
Bytes build_cancel_frame(std::uint64_t origin, std::uint64_t call_id, std::uint64_t request_channel_hash);

}  // namespace zor::rpc
