#include "rpc/serve/service_names.h"

#include "channel/name.h"
#include "mesh/membership/channel_configs.h"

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

Result<void, RpcServeError> bind_service_channels(mesh::ChannelConfigRegistry& registry, std::string_view service) {
    auto request = channel::ChannelName::make(request_channel_name(service));
    if (!request) return Err(RpcServeError{RpcServeError::Kind::InvalidServiceName, std::string(service)});
    const std::string probes[] = {reply_channel_name(service, 0), std::string(service) + ".replies.prefix"};
    for (const auto& p : probes) {
        if (!channel::ChannelName::make(p))
            return Err(RpcServeError{RpcServeError::Kind::InvalidServiceName, std::string(service)});
    }
    // Each only when absent, decided under the registry's own lock: a
    // configuration another caller or the node's owner made in between is
    // never replaced.
    mesh::ChannelConfig family;
    family.visibility = channel::ChannelVisibility::Global;
    family.origin_bound = true;
    (void)registry.register_prefix_if_absent(reply_family_prefix(service), std::move(family));
    mesh::ChannelConfig config;
    config.visibility = channel::ChannelVisibility::Global;
    (void)registry.register_exact_if_absent(*request, std::move(config));
    return {};
}

}  // namespace zor::rpc
