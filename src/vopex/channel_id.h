// The 32-byte id of a channel: keyed BLAKE2s-256 of the name's UTF-8 bytes
// under the 19-byte key "vopex-channel-id-v1". Replication registers and
// addresses a channel's runtime by it.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace zor::vopex {

using ChannelId = std::array<uint8_t, 32>;

ChannelId channel_id(std::string_view name) noexcept;

}  // namespace zor::vopex
