#include "rpc/client/framing.h"

#include "base/duration.h"
#include "channel/name.h"
#include "rpc/serve/service_names.h"
#include "rpc/wire/frame.h"

#include <limits>

namespace zor::rpc {

ServiceChannelCache::ServiceChannelCache(std::uint64_t origin) : origin_(origin), map_(16) {}

Result<std::shared_ptr<const ServiceChannels>, RpcCallError> ServiceChannelCache::resolve(std::uint64_t target,
                                                                                          std::string_view service) {
    const std::string key(service);
    if (auto hit = map_.get(key)) return std::move(*hit);

    auto request = channel::ChannelName::make(request_channel_name(service));
    if (!request) return Err(RpcCallError::no_route(target, "invalid service name: " + request.error().display()));
    auto reply = channel::ChannelName::make(reply_channel_name(service, origin_));
    if (!reply) return Err(RpcCallError::no_route(target, "invalid reply channel name: " + reply.error().display()));
    auto built = std::make_shared<const ServiceChannels>(
        ServiceChannels{wire::ChannelKey(*request), wire::ChannelKey(*reply)});

    // Counting and inserting are two steps: callers missing together at the
    // edge may each insert one, which only lets the cache end a little above
    // its bound.
    if (map_.len() >= kMaxEntries) return built;
    return map_.entry(key, [&](auto& e) -> std::shared_ptr<const ServiceChannels> {
        if (e.occupied()) return e.get();  // another caller won the race; share its value
        return e.insert(built);
    });
}

std::uint64_t deadline_to_unix_ns(std::chrono::steady_clock::time_point deadline,
                                  std::chrono::steady_clock::time_point now, std::uint64_t wall_ns) {
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    if (deadline >= now) {
        const auto ahead = static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - now).count());
        return ahead > kMax - wall_ns ? kMax : wall_ns + ahead;
    }
    const auto behind =
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(now - deadline).count());
    return behind > wall_ns ? 0 : wall_ns - behind;
}

std::uint64_t deadline_to_unix_ns(std::chrono::steady_clock::time_point deadline) {
    return deadline_to_unix_ns(deadline, std::chrono::steady_clock::now(), wall_nanos());
}

RpcHeaders trace_context_headers(const TraceContext& trace) {
    RpcHeaders out;
    out.push_back({"traceparent", trace.traceparent});
    if (!trace.tracestate.empty()) out.push_back({"tracestate", trace.tracestate});
    return out;
}

Bytes build_cancel_frame(std::uint64_t origin, std::uint64_t call_id, std::uint64_t request_channel_hash) {
    RpcFrameHeader h;
    h.kind = static_cast<std::uint8_t>(RpcFrameKind::Cancel);
    h.origin = origin;
    h.call_id = call_id;
    h.channel_hash = request_channel_hash;
    return build_rpc_frame(h, {});
}

}  // namespace zor::rpc
