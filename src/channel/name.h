// Channel names and channel keys.
//
// Every channel is addressed by a ChannelName: 1 to 255 bytes of lowercase
// ASCII letters, digits, '-', '.', '/' and '_', not starting or ending with
// '/', without "//", and without a segment that is exactly "." or "..".
// Every entry point that takes a name from a caller or from the wire builds
// it through ChannelName::make; the rest of the system relies on the name
// being valid and never checks it again.
//
// A ChannelKey pairs a name with its 64-bit channel hash (XXH3-64, seed 0,
// over the name's bytes); the hash keys access lists, configurations and
// storage, and its low 16 bits are the channel hint of the packet header.
#pragma once

#include <compare>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zor::channel {

inline constexpr size_t kMaxChannelNameLen = 255;

struct ChannelNameError {
  enum class Kind : uint8_t { Empty, TooLong, InvalidChar, InvalidFormat, AlreadyExists };
  Kind kind = Kind::Empty;
  size_t length = 0;         // TooLong: the length in bytes
  char32_t character = 0;    // InvalidChar: the offending Unicode scalar value
  std::string text;          // InvalidFormat: the reason; AlreadyExists: the channel name

  static ChannelNameError already_exists(std::string name) {
    ChannelNameError e{Kind::AlreadyExists};
    e.text = std::move(name);
    return e;
  }

  // "channel name is empty", "channel name too long (256 > 255)",
  // "invalid character '!' in channel name",
  // "invalid channel name format: {}", "channel '{}' already exists".
  std::string display() const;
  // The variant name with its value in its own debug form:
  // Empty, TooLong(256), InvalidChar('!'), InvalidFormat("..."),
  // AlreadyExists("...").
  std::string debug() const;

  friend bool operator==(const ChannelNameError&, const ChannelNameError&) = default;
};

// An immutable, validated name; copies share one allocation. Equality,
// ordering and hashing are byte-wise on the text.
class ChannelName {
 public:
  static Result<ChannelName, ChannelNameError> make(std::string_view text);

  std::string_view str() const { return *text_; }
  size_t len() const { return text_->size(); }
  std::span<const uint8_t> bytes() const {
    return {reinterpret_cast<const uint8_t*>(text_->data()), text_->size()};
  }
  // Whether two names share one allocation.
  bool same_instance(const ChannelName& o) const { return text_ == o.text_; }

  friend bool operator==(const ChannelName& a, const ChannelName& b) { return a.str() == b.str(); }
  friend auto operator<=>(const ChannelName& a, const ChannelName& b) { return a.str() <=> b.str(); }

 private:
  explicit ChannelName(std::shared_ptr<const std::string> t) : text_(std::move(t)) {}
  std::shared_ptr<const std::string> text_;
};
inline std::span<const uint8_t> hash_bytes(const ChannelName& n) { return n.bytes(); }

// XXH3-64 with seed 0 over the name's bytes.
uint64_t channel_hash(std::string_view name) noexcept;

class ChannelKey {
 public:
  explicit ChannelKey(ChannelName name) : name_(std::move(name)), hash_(channel_hash(name_.str())) {}

  const ChannelName& name() const { return name_; }
  uint64_t hash() const { return hash_; }

  friend bool operator==(const ChannelKey& a, const ChannelKey& b) { return a.hash_ == b.hash_ && a.name_ == b.name_; }

 private:
  ChannelName name_;
  uint64_t hash_;
};
inline std::span<const uint8_t> hash_bytes(const ChannelKey& k) { return k.name().bytes(); }

}  // namespace zor::channel
