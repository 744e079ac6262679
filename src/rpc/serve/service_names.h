// The channel names of a served service S: requests arrive on
// "S.requests"; replies to a caller go out on "S.replies.<origin as 16
// lowercase hex digits>"; the reply family is registered under the prefix
// "S.replies." and names the channel "S.replies.prefix".
#pragma once

#include "base/error.h"
#include "rpc/serve/error.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace zor::rpc {

std::string request_channel_name(std::string_view service);
std::string reply_channel_name(std::string_view service, std::uint64_t origin);
std::string reply_family_prefix(std::string_view service);

// Checks every channel name the service will use, before anything is
// registered: the request channel (refused with the channel-name error's
// text), then a reply channel and the reply-family channel (refused with the
// service name). Run whether or not the node keeps channel configurations,
// so a service whose replies could never be addressed is refused rather
// than served without ever answering.
Result<void, RpcServeError> check_service_channel_names(std::string_view service);

}  // namespace zor::rpc

namespace zor::mesh {
class ChannelConfigRegistry;
}

namespace zor::rpc {

// Configures the service's channels in the node's channel configuration
// registry: the request channel (exact, global) and the reply family (the
// prefix "S.replies.", global, each reply channel bound to its caller's
// origin), each only when it has no configuration yet, so a repeated call,
// or a configuration made earlier by the node's owner, changes nothing.
// Refused with "invalid service name: {service}" before anything is written
// when any of the service's names is not a valid channel name.
Result<void, RpcServeError> bind_service_channels(mesh::ChannelConfigRegistry& registry, std::string_view service);

}  // namespace zor::rpc
