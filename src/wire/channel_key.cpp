#include "wire/channel_key.h"

#include "base/hash.h"

namespace zor::wire {

uint64_t channel_hash(std::string_view name) noexcept { return xxh3_64(name); }

ChannelKey::ChannelKey(std::shared_ptr<const std::string> name) noexcept
    : name_(std::move(name)), len_(name_->size()), channel_hash_(wire::channel_hash(*name_)) {}

}  // namespace zor::wire
