// Channel membership messages: the Subscribe, Unsubscribe and Ack a
// subscriber and a channel's publisher exchange, one per event of a
// membership packet. Integers are little-endian; every message starts with
// its kind byte and the request's nonce.
//
//   Subscribe    0 | nonce u64 | L u8 | name[L] | T u16 | token[T] | (Q u8 | group[Q])?
//   Unsubscribe  1 | nonce u64 | L u8 | name[L]
//   Ack          2 | nonce u64 | accepted u8 | reason u8   (exactly 11 bytes)
//
// A Subscribe may also end right after the name (no token, no group); the
// encoder always writes T and writes Q only when there is a queue group.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/error.h"
#include "channel/name.h"

namespace zor::channel {

// Why a publisher refused a request. The wire byte is the value plus one (0
// means no reason).
enum class MembershipRejectReason : uint8_t {
  Unauthorized = 0,
  UnknownChannel = 1,
  RateLimited = 2,
  TooManyChannels = 3,
  IdentityNotEstablished = 4,
};
inline constexpr uint8_t kMembershipRejectReasonCount = 5;

// "Unauthorized", "UnknownChannel", ...
std::string_view reason_name(MembershipRejectReason r) noexcept;
// The form a refusal is reported in: "Some(Unauthorized)", ..., or "None".
std::string optional_reason_text(std::optional<MembershipRejectReason> r);

// The largest token a Subscribe carries (its length is a u16).
inline constexpr size_t kMaxMembershipTokenLen = 65535;
// A queue-group name is sent cut to this many bytes.
inline constexpr size_t kMaxQueueGroupWireLen = 255;

struct MembershipSubscribe {
  ChannelName channel;
  uint64_t nonce = 0;
  std::optional<std::vector<uint8_t>> token;
  std::optional<std::string> queue_group;
};

struct MembershipUnsubscribe {
  ChannelName channel;
  uint64_t nonce = 0;
};

struct MembershipAck {
  uint64_t nonce = 0;
  bool accepted = false;
  std::optional<MembershipRejectReason> reason;
};

struct MembershipDecodeError {
  enum class Kind : uint8_t {
    ChannelName,  // the name is not a valid channel name
    InvalidByte,  // an unknown kind, accepted byte or reason byte
    Malformed,    // one of the fixed texts below
    ShortField,   // a length reaching past the end of the message
  };
  Kind kind = Kind::Malformed;
  ChannelNameError name_error;  // ChannelName
  uint8_t byte = 0;             // InvalidByte
  std::string_view what;        // Malformed: "subscribe header", "empty channel name", ...
  size_t needed = 0, available = 0;  // ShortField

  // "membership: invalid channel name: …", "membership: invalid byte 0x09",
  // "membership: malformed: ack", "membership: field of 5 bytes but 2 left".
  std::string display() const;
  friend bool operator==(const MembershipDecodeError&, const MembershipDecodeError&) = default;
};

class MembershipMessage {
 public:
  using Variant = std::variant<MembershipSubscribe, MembershipUnsubscribe, MembershipAck>;

  MembershipMessage(MembershipSubscribe m) : v_(std::move(m)) {}
  MembershipMessage(MembershipUnsubscribe m) : v_(std::move(m)) {}
  MembershipMessage(MembershipAck m) : v_(std::move(m)) {}

  const Variant& get() const noexcept { return v_; }
  uint64_t nonce() const noexcept;

  // The message's bytes. Refuses only a token longer than
  // kMaxMembershipTokenLen, which the u16 length cannot describe.
  Result<std::vector<uint8_t>, std::string> encode() const;
  // Reads one message; the first failing check decides the error.
  static Result<MembershipMessage, MembershipDecodeError> decode(std::span<const uint8_t> bytes);

 private:
  Variant v_;
};

}  // namespace zor::channel
