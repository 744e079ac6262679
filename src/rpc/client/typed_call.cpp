#include "rpc/client/typed_call.h"

#include <chrono>

namespace zor::rpc {

RpcCallOptions typed_call_options(Duration timeout) {
    RpcCallOptions options;
    using Clock = std::chrono::steady_clock;
    const Clock::time_point now = Clock::now();
    const auto limit = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::time_point::max() - now);
    // Whole seconds first, so a huge timeout is compared before it could
    // overflow a nanosecond count.
    if (timeout.secs >= static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(limit).count()))
        return options;
    const auto wait = std::chrono::seconds(timeout.secs) + std::chrono::nanoseconds(timeout.nanos);
    if (wait >= limit) return options;
    options.deadline = now + std::chrono::duration_cast<Clock::duration>(wait);
    return options;
}

}  // namespace zor::rpc
