#include "wire/channel_key.h"

#include "base/hash.h"

namespace zor::wire {

ChannelKey::ChannelKey(std::shared_ptr<const std::string> name) noexcept
    : name_(std::move(name)), len_(name_->size()), channel_hash_(xxh3_64(std::string_view(*name_))) {}

}  // namespace zor::wire
