#include "vopex/channel_id.h"

#include <algorithm>

#include "crypto/blake2s.h"

namespace zor::vopex {

ChannelId channel_id(std::string_view name) noexcept {
  static constexpr std::string_view kKey = "vopex-channel-id-v1";
  auto k = crypto::blake2s_256_keyed(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(kKey.data()), kKey.size()),
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(name.data()), name.size()));
  ChannelId out;
  std::copy_n(k.data(), out.size(), out.begin());
  return out;
}

}  // namespace zor::vopex
