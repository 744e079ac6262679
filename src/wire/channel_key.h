// ChannelKey: a validated channel name together with its 64-bit hash, made
// once wherever the system keys something by channel and carried from then
// on. The hash is XXH3-64 with seed 0 over the name's bytes as stored, so
// every node computes the same value for the same name; its low 16 bits are
// the channel_hint that packets carry.
//
// The name is shared, never copied: the channel layer validates a name (1
// to 255 bytes) and hands its shared text here.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace zor::wire {

class ChannelKey {
 public:
  // `name` must be a validated channel name (non-null, 1 to 255 bytes); this
  // does not validate.
  explicit ChannelKey(std::shared_ptr<const std::string> name) noexcept;

  std::string_view name() const noexcept { return *name_; }
  const std::shared_ptr<const std::string>& shared_name() const noexcept { return name_; }
  uint64_t len() const noexcept { return len_; }
  uint64_t channel_hash() const noexcept { return channel_hash_; }
  uint16_t channel_hint() const noexcept { return static_cast<uint16_t>(channel_hash_ & 0xFFFF); }

  friend bool operator==(const ChannelKey& a, const ChannelKey& b) noexcept {
    return a.channel_hash_ == b.channel_hash_ && *a.name_ == *b.name_;
  }

 private:
  std::shared_ptr<const std::string> name_;
  uint64_t len_;
  uint64_t channel_hash_;
};

}  // namespace zor::wire
