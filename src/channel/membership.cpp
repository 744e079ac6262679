#include "channel/membership.h"

#include <cstdio>

#include "base/endian.h"
#include "base/utf8.h"

namespace zor::channel {

namespace {

constexpr uint8_t kSubscribe = 0, kUnsubscribe = 1, kAck = 2;
constexpr size_t kHeaderLen = 9;  // kind + nonce
constexpr size_t kAckLen = 11;

MembershipDecodeError malformed(std::string_view what) {
  MembershipDecodeError e;
  e.kind = MembershipDecodeError::Kind::Malformed;
  e.what = what;
  return e;
}

MembershipDecodeError invalid_byte(uint8_t b) {
  MembershipDecodeError e;
  e.kind = MembershipDecodeError::Kind::InvalidByte;
  e.byte = b;
  return e;
}

MembershipDecodeError short_field(size_t needed, size_t available) {
  MembershipDecodeError e;
  e.kind = MembershipDecodeError::Kind::ShortField;
  e.needed = needed;
  e.available = available;
  return e;
}

std::string_view as_text(std::span<const uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// The name of a Subscribe or Unsubscribe and the bytes after it.
Result<std::pair<ChannelName, std::span<const uint8_t>>, MembershipDecodeError> read_name(
    std::span<const uint8_t> bytes) {
  if (bytes.size() < kHeaderLen + 1) return Err(malformed("subscribe header"));
  const size_t len = bytes[kHeaderLen];
  if (len == 0) return Err(malformed("empty channel name"));
  auto rest = bytes.subspan(kHeaderLen + 1);
  if (len > rest.size()) return Err(short_field(len, rest.size()));
  auto name = rest.first(len);
  if (!is_valid_utf8(name)) return Err(malformed("non-utf8 channel name"));
  auto made = ChannelName::make(as_text(name));
  if (!made) {
    MembershipDecodeError e;
    e.kind = MembershipDecodeError::Kind::ChannelName;
    e.name_error = std::move(made.error());
    return Err(std::move(e));
  }
  return std::pair{std::move(*made), rest.subspan(len)};
}

Result<MembershipMessage, MembershipDecodeError> read_subscribe(uint64_t nonce, std::span<const uint8_t> bytes) {
  auto head = read_name(bytes);
  if (!head) return Err(std::move(head.error()));
  auto [channel, rest] = std::move(*head);
  MembershipSubscribe m{std::move(channel), nonce, std::nullopt, std::nullopt};
  if (rest.empty()) return MembershipMessage(std::move(m));
  if (rest.size() == 1) return Err(malformed("subscribe token length prefix"));
  const size_t t = load_le<uint16_t>(rest.data());
  rest = rest.subspan(2);
  if (t > rest.size()) return Err(short_field(t, rest.size()));
  if (t > 0) m.token.emplace(rest.begin(), rest.begin() + static_cast<ptrdiff_t>(t));
  rest = rest.subspan(t);
  if (rest.empty()) return MembershipMessage(std::move(m));
  const size_t q = rest[0];
  rest = rest.subspan(1);
  if (q > 0) {
    if (q > rest.size()) return Err(short_field(q, rest.size()));
    auto group = rest.first(q);
    if (!is_valid_utf8(group)) return Err(malformed("non-utf8 subscribe queue-group name"));
    m.queue_group.emplace(as_text(group));
    rest = rest.subspan(q);
  }
  if (!rest.empty()) return Err(malformed("trailing bytes after subscribe queue-group"));
  return MembershipMessage(std::move(m));
}

Result<MembershipMessage, MembershipDecodeError> read_ack(std::span<const uint8_t> bytes) {
  if (bytes.size() < kAckLen) return Err(malformed("ack"));
  const uint8_t accepted = bytes[9], reason = bytes[10];
  if (accepted > 1) return Err(invalid_byte(accepted));
  MembershipAck m{load_le<uint64_t>(bytes.data() + 1), accepted == 1, std::nullopt};
  if (reason >= 1 && reason <= kMembershipRejectReasonCount) {
    m.reason = static_cast<MembershipRejectReason>(reason - 1);
  } else if (reason != 0 && m.accepted) {
    // A refusal reads an unknown reason as none; an acceptance may not carry one.
    return Err(invalid_byte(reason));
  }
  if (bytes.size() > kAckLen) return Err(malformed("trailing bytes after ack"));
  return MembershipMessage(std::move(m));
}

void put_name(std::vector<uint8_t>& out, const ChannelName& name) {
  out.push_back(static_cast<uint8_t>(name.len()));
  out.insert(out.end(), name.bytes().begin(), name.bytes().end());
}

}  // namespace

std::string_view reason_name(MembershipRejectReason r) noexcept {
  switch (r) {
    case MembershipRejectReason::Unauthorized: return "Unauthorized";
    case MembershipRejectReason::UnknownChannel: return "UnknownChannel";
    case MembershipRejectReason::RateLimited: return "RateLimited";
    case MembershipRejectReason::TooManyChannels: return "TooManyChannels";
    case MembershipRejectReason::IdentityNotEstablished: return "IdentityNotEstablished";
  }
  return "Unknown";
}

std::string optional_reason_text(std::optional<MembershipRejectReason> r) {
  if (!r) return "None";
  return "Some(" + std::string(reason_name(*r)) + ")";
}

std::string MembershipDecodeError::display() const {
  switch (kind) {
    case Kind::ChannelName: return "membership: invalid channel name: " + name_error.display();
    case Kind::InvalidByte: {
      char buf[8];
      std::snprintf(buf, sizeof buf, "0x%02x", byte);
      return std::string("membership: invalid byte ") + buf;
    }
    case Kind::Malformed: return "membership: malformed: " + std::string(what);
    case Kind::ShortField:
      return "membership: field of " + std::to_string(needed) + " bytes but " + std::to_string(available) + " left";
  }
  return "membership: decode error";
}

uint64_t MembershipMessage::nonce() const noexcept {
  return std::visit([](const auto& m) { return m.nonce; }, v_);
}

Result<std::vector<uint8_t>, std::string> MembershipMessage::encode() const {
  std::vector<uint8_t> out;
  out.reserve(64);
  auto head = [&](uint8_t kind, uint64_t nonce) {
    out.push_back(kind);
    out.resize(kHeaderLen);
    store_le<uint64_t>(out.data() + 1, nonce);
  };
  if (const auto* s = std::get_if<MembershipSubscribe>(&v_)) {
    const size_t t = s->token ? s->token->size() : 0;
    if (t > kMaxMembershipTokenLen)
      return Err("membership token of " + std::to_string(t) + " bytes exceeds the limit of " +
                 std::to_string(kMaxMembershipTokenLen));
    head(kSubscribe, s->nonce);
    put_name(out, s->channel);
    const size_t at = out.size();
    out.resize(at + 2);
    store_le<uint16_t>(out.data() + at, static_cast<uint16_t>(t));
    if (t > 0) out.insert(out.end(), s->token->begin(), s->token->end());
    if (s->queue_group) {
      const size_t q = std::min(s->queue_group->size(), kMaxQueueGroupWireLen);
      out.push_back(static_cast<uint8_t>(q));
      out.insert(out.end(), s->queue_group->begin(), s->queue_group->begin() + static_cast<ptrdiff_t>(q));
    }
  } else if (const auto* u = std::get_if<MembershipUnsubscribe>(&v_)) {
    head(kUnsubscribe, u->nonce);
    put_name(out, u->channel);
  } else {
    const auto& a = std::get<MembershipAck>(v_);
    head(kAck, a.nonce);
    out.push_back(a.accepted ? 1 : 0);
    out.push_back(a.reason ? static_cast<uint8_t>(static_cast<uint8_t>(*a.reason) + 1) : 0);
  }
  return out;
}

Result<MembershipMessage, MembershipDecodeError> MembershipMessage::decode(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return Err(malformed("empty message"));
  const uint8_t kind = bytes[0];
  if (kind > kAck) return Err(invalid_byte(kind));
  if (kind == kAck) return read_ack(bytes);
  if (bytes.size() < kHeaderLen + 1) return Err(malformed("subscribe header"));
  const uint64_t nonce = load_le<uint64_t>(bytes.data() + 1);
  if (kind == kSubscribe) return read_subscribe(nonce, bytes);
  auto head = read_name(bytes);
  if (!head) return Err(std::move(head.error()));
  if (!head->second.empty()) return Err(malformed("trailing bytes after unsubscribe"));
  return MembershipMessage(MembershipUnsubscribe{std::move(head->first), nonce});
}

}  // namespace zor::channel
