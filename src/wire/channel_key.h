// ChannelKey: a validated channel name together with its 64-bit hash, made
// once wherever the system keys something by channel and carried from then
// on. Fields in order: the name (shared, never copied), its length in bytes
// and `channel_hash`, XXH3-64 with seed 0 over the name's bytes as stored,
// so every node computes the same value for the same name. The low 16 bits
// of the hash are the channel_hint that packets carry.
//
// The channel layer validates names (1 to 255 bytes) and makes keys from
// them; this layer does not validate.
#pragma once

#include <concepts>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace zor::wire {

// XXH3-64 with seed 0 over the name's bytes: the channel hash.
uint64_t channel_hash(std::string_view name) noexcept;

class ChannelKey {
 public:
  // `name` must be a validated channel name (non-null, 1 to 255 bytes).
  explicit ChannelKey(std::shared_ptr<const std::string> name) noexcept;
  // From a validated name that shares its text (the channel layer's
  // ChannelName): the key holds the same allocation.
  template <class Name>
    requires requires(const Name& n) {
      { n.shared_text() } -> std::convertible_to<std::shared_ptr<const std::string>>;
    }
  explicit ChannelKey(const Name& name) noexcept : ChannelKey(name.shared_text()) {}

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

// The bytes a keyed hash table hashes for a key: the name's.
inline std::span<const uint8_t> hash_bytes(const ChannelKey& k) noexcept {
  const std::string_view n = k.name();
  return {reinterpret_cast<const uint8_t*>(n.data()), n.size()};
}

}  // namespace zor::wire
