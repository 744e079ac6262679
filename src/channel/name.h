// Channel names and channel keys.
//
// Every channel is addressed by a ChannelName: 1 to 255 bytes of lowercase
// ASCII letters, digits, '-', '.', '/' and '_', not starting or ending with
// '/', without "//", and without a segment that is exactly "." or "..".
// Every entry point that takes a name from a caller or from the wire builds
// it through ChannelName::make; the rest of the system relies on the name
// being valid and never checks it again.
//
// A ChannelKey (wire/channel_key.h) pairs a name's shared text with its
// 64-bit channel hash; the hash keys access lists, configurations and
// storage, and its low 16 bits are the channel hint of the packet header.
#pragma once

#include <compare>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "wire/channel_key.h"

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
  // The text itself, for a ChannelKey that shares it.
  const std::shared_ptr<const std::string>& shared_text() const { return text_; }
  // The name a key was made from, sharing its text. Precondition: the key
  // was made from a ChannelName (every key of the channel layer is).
  static ChannelName of_key(const wire::ChannelKey& key) { return ChannelName(key.shared_name()); }

  friend bool operator==(const ChannelName& a, const ChannelName& b) { return a.str() == b.str(); }
  friend auto operator<=>(const ChannelName& a, const ChannelName& b) { return a.str() <=> b.str(); }

 private:
  explicit ChannelName(std::shared_ptr<const std::string> t) : text_(std::move(t)) {}
  std::shared_ptr<const std::string> text_;
};
inline std::span<const uint8_t> hash_bytes(const ChannelName& n) { return n.bytes(); }

using wire::channel_hash;
using wire::ChannelKey;

}  // namespace zor::channel
