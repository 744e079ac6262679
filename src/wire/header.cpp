#include "wire/header.h"

#include <algorithm>
#include <cstring>

namespace zor::wire {

namespace {

template <class T>
void put_le(uint8_t* p, T v) noexcept {
  for (size_t i = 0; i < sizeof(T); ++i) p[i] = static_cast<uint8_t>(static_cast<uint64_t>(v) >> (8 * i));
}

template <class T>
T get_le(const uint8_t* p) noexcept {
  uint64_t v = 0;
  for (size_t i = 0; i < sizeof(T); ++i) v |= static_cast<uint64_t>(p[i]) << (8 * i);
  return static_cast<T>(v);
}

constexpr size_t kUnsealedByte = 6;
constexpr size_t kNonceBegin = 12, kNonceEnd = 24;

}  // namespace

crypto::ChaChaNonce packet_nonce(uint32_t prefix, uint64_t counter) noexcept {
  crypto::ChaChaNonce n{};
  put_le(n.data(), prefix);
  put_le(n.data() + 4, counter);
  return n;
}

void ZorHeader::encode(std::span<uint8_t, HEADER_LEN> out) const noexcept {
  uint8_t* p = out.data();
  put_le(p + 0, magic);
  p[2] = version;
  p[3] = flags;
  put_le(p + 4, reserved_a);
  p[6] = unsealed_byte;
  p[7] = ext_byte;
  put_le(p + 8, subprotocol);
  put_le(p + 10, channel_hint);
  put_le(p + 12, nonce_prefix);
  put_le(p + 16, nonce_counter);
  put_le(p + 24, session_id);
  put_le(p + 32, stream_id);
  put_le(p + 40, sequence);
  put_le(p + 48, aux_id);
  put_le(p + 56, reserved_b);
  put_le(p + 60, ext_word_a);
  put_le(p + 62, ext_word_b);
  put_le(p + 64, payload_len);
  put_le(p + 66, event_count);
}

ZorHeader ZorHeader::decode(std::span<const uint8_t, HEADER_LEN> in) noexcept {
  const uint8_t* p = in.data();
  ZorHeader h;
  h.magic = get_le<uint16_t>(p + 0);
  h.version = p[2];
  h.flags = p[3];
  h.reserved_a = get_le<uint16_t>(p + 4);
  h.unsealed_byte = p[6];
  h.ext_byte = p[7];
  h.subprotocol = get_le<uint16_t>(p + 8);
  h.channel_hint = get_le<uint16_t>(p + 10);
  h.nonce_prefix = get_le<uint32_t>(p + 12);
  h.nonce_counter = get_le<uint64_t>(p + 16);
  h.session_id = get_le<uint64_t>(p + 24);
  h.stream_id = get_le<uint64_t>(p + 32);
  h.sequence = get_le<uint64_t>(p + 40);
  h.aux_id = get_le<uint64_t>(p + 48);
  h.reserved_b = get_le<uint32_t>(p + 56);
  h.ext_word_a = get_le<uint16_t>(p + 60);
  h.ext_word_b = get_le<uint16_t>(p + 62);
  h.payload_len = get_le<uint16_t>(p + 64);
  h.event_count = get_le<uint16_t>(p + 66);
  return h;
}

AssociatedData associated_data(std::span<const uint8_t, HEADER_LEN> header) noexcept {
  AssociatedData ad{};
  std::memcpy(ad.data(), header.data(), kNonceBegin);
  std::memcpy(ad.data() + kNonceBegin, header.data() + kNonceEnd, HEADER_LEN - kNonceEnd);
  ad[kUnsealedByte] = 0;
  return ad;
}

AssociatedData ZorHeader::associated_data() const noexcept {
  std::array<uint8_t, HEADER_LEN> raw;
  encode(raw);
  return wire::associated_data(raw);
}

std::optional<ParsedPacket> ZorHeader::parse(Bytes datagram) {
  if (datagram.size() < HEADER_LEN) return std::nullopt;
  const auto raw = datagram.span().first<HEADER_LEN>();
  ZorHeader h = decode(raw);
  if (h.magic != MAGIC) return std::nullopt;
  if (h.version != VERSION || h.payload_len > MAX_PAYLOAD_LEN || h.event_count > MAX_EVENTS_PER_PACKET)
    return std::nullopt;
  ParsedPacket out{h, datagram.slice(HEADER_LEN)};
  return out;
}

}  // namespace zor::wire
