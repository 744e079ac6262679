#include "wire/header.h"

namespace zor::wire {

ZorHeader ZorHeader::decode(std::span<const uint8_t, HEADER_LEN> in) noexcept {
  const uint8_t* p = in.data();
  ZorHeader h;
  h.magic = load_le<uint16_t>(p + 0);
  h.version = p[2];
  h.flags = p[3];
  h.reserved_a = load_le<uint16_t>(p + 4);
  h.unsealed_byte = p[6];
  h.ext_byte = p[7];
  h.subprotocol = load_le<uint16_t>(p + 8);
  h.channel_hint = load_le<uint16_t>(p + 10);
  h.nonce_prefix = load_le<uint32_t>(p + 12);
  h.nonce_counter = load_le<uint64_t>(p + 16);
  h.session_id = load_le<uint64_t>(p + 24);
  h.stream_id = load_le<uint64_t>(p + 32);
  h.sequence = load_le<uint64_t>(p + 40);
  h.aux_id = load_le<uint64_t>(p + 48);
  h.reserved_b = load_le<uint32_t>(p + 56);
  h.ext_word_a = load_le<uint16_t>(p + 60);
  h.ext_word_b = load_le<uint16_t>(p + 62);
  h.payload_len = load_le<uint16_t>(p + 64);
  h.event_count = load_le<uint16_t>(p + 66);
  return h;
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
