#include "rpc/serve/service_names.h"

#include "channel/name.h"

#include <cstdio>

namespace zor::rpc {

std::string request_channel_name(std::string_view service) { return std::string(service) + ".requests"; }

std::string reply_channel_name(std::string_view service, std::uint64_t origin) {
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(origin));
    return std::string(service) + ".replies." + hex;
}

std::string reply_family_prefix(std::string_view service) { return std::string(service) + ".replies."; }

Result<void, RpcServeError> check_service_channel_names(std::string_view service) {
    if (auto r = channel::ChannelName::make(request_channel_name(service)); !r)
        return Err(RpcServeError{RpcServeError::Kind::InvalidServiceName, r.error().display()});
    const std::string probes[] = {reply_channel_name(service, 0), std::string(service) + ".replies.prefix"};
    for (const auto& p : probes) {
        if (!channel::ChannelName::make(p))
            return Err(RpcServeError{RpcServeError::Kind::InvalidServiceName, std::string(service)});
    }
    return {};
}

}  // namespace zor::rpc
