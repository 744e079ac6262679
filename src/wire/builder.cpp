#include "wire/builder.h"

#include <array>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <vector>

#include "platform/fatal.h"
#include "wire/framing.h"
#include "wire/reliability.h"

namespace zor::wire {

std::string PacketError::display() const {
  switch (kind) {
    case Kind::EventTooLarge:
      return "event of " + std::to_string(size) + " bytes does not fit one packet (largest event: " +
             std::to_string(MAX_EVENT_LEN) + " bytes)";
    case Kind::PayloadTooLarge:
      return "framed events of " + std::to_string(size) + " bytes do not fit one packet (largest payload: " +
             std::to_string(MAX_PAYLOAD_LEN) + " bytes)";
  }
  return {};
}

PacketBuilder::PacketBuilder() : PacketBuilder(crypto::Key32{}, 0, 0, std::make_shared<NonceCounter>(0)) {}

PacketBuilder::PacketBuilder(const crypto::Key32& key, uint64_t session_id, uint64_t aux_id,
                             std::shared_ptr<NonceCounter> counter)
    : cipher_(key, session_id, std::move(counter)),
      session_id_(session_id),
      aux_id_(aux_id) {}

void PacketBuilder::rekey(const crypto::Key32& key, uint64_t session_id, std::shared_ptr<NonceCounter> counter) {
  cipher_.rekey(key, session_id, std::move(counter));
  session_id_ = session_id;
}

Result<Bytes, PacketError> PacketBuilder::build(uint64_t stream_id, uint64_t sequence, std::span<const Bytes> events,
                                                uint8_t flags) {
  return build_sealed(Caller::Build, stream_id, sequence, events, flags, 0);
}

Result<Bytes, PacketError> PacketBuilder::build_resend(const SentPacket& packet) {
  const uint16_t own_hint = channel_hint_;
  const uint64_t own_aux = aux_id_;
  channel_hint_ = packet.channel_hint;
  aux_id_ = packet.aux_id;
  auto out = build_sealed(Caller::Build, packet.stream_id, packet.sequence, packet.events, packet.flags, 0);
  channel_hint_ = own_hint;
  aux_id_ = own_aux;
  return out;
}

Result<Bytes, PacketError> PacketBuilder::build_subprotocol(uint64_t stream_id, uint64_t sequence,
                                                            std::span<const Bytes> events, uint8_t flags,
                                                            uint16_t subprotocol) {
  return build_sealed(Caller::BuildSubprotocol, stream_id, sequence, events, flags, subprotocol);
}

Result<Bytes, PacketError> PacketBuilder::build_sealed(Caller caller, uint64_t stream_id, uint64_t sequence,
                                                       std::span<const Bytes> events, uint8_t flags,
                                                       uint16_t subprotocol) {
  if (events.size() > MAX_EVENTS_PER_PACKET) {
    static constexpr std::array<std::string_view, 2> kFormat = {
        "PacketBuilder::build called with %zu events; MAX_EVENTS_PER_PACKET is %u. The batching layer must split "
        "before calling build().",
        "PacketBuilder::build_subprotocol called with %zu events; MAX_EVENTS_PER_PACKET is %u"};
    char msg[256];
    std::snprintf(msg, sizeof msg, kFormat[static_cast<size_t>(caller)].data(), events.size(),
                  unsigned{MAX_EVENTS_PER_PACKET});
    platform::fatal("wire", msg);
  }
  for (const Bytes& e : events)
    if (e.size() > MAX_EVENT_LEN) return Err(PacketError{PacketError::Kind::EventTooLarge, e.size()});
  const size_t payload_len = framed_len(events);
  if (payload_len > MAX_PAYLOAD_LEN) return Err(PacketError{PacketError::Kind::PayloadTooLarge, payload_len});

  BytesMut packet = packet_buffer(HEADER_LEN + payload_len + TAG_LEN);
  packet.set_filled(HEADER_LEN + payload_len + TAG_LEN);
  uint8_t* p = packet.data();
  write_frames(events, p + HEADER_LEN);

  ZorHeader h;
  h.flags = flags;
  h.ext_byte = ext_byte_;
  h.subprotocol = subprotocol;
  h.channel_hint = channel_hint_;
  h.nonce_prefix = cipher_.nonce_prefix();
  h.nonce_counter = cipher_.take_counter();
  h.session_id = session_id_;
  h.stream_id = stream_id;
  h.sequence = sequence;
  h.aux_id = aux_id_;
  h.ext_word_a = ext_word_a_;
  h.ext_word_b = ext_word_b_;
  h.payload_len = static_cast<uint16_t>(payload_len);
  h.event_count = static_cast<uint16_t>(events.size());
  ext_word_a_ = ext_word_b_ = 0;
  ext_byte_ = 0;

  const auto header = std::span<uint8_t, HEADER_LEN>(p, HEADER_LEN);
  h.encode(header);
  const AssociatedData ad = associated_data(header);
  const crypto::AeadTag tag = cipher_.seal_in_place(h.nonce_counter, ad, std::span<uint8_t>(p + HEADER_LEN, payload_len));
  std::memcpy(p + HEADER_LEN + payload_len, tag.data(), TAG_LEN);
  return packet.freeze();
}

Bytes PacketBuilder::build_heartbeat() {
  BytesMut packet = packet_buffer(HEADER_LEN + TAG_LEN);
  packet.set_filled(HEADER_LEN + TAG_LEN);
  uint8_t* p = packet.data();
  ZorHeader h;
  h.flags = FLAG_HEARTBEAT;
  h.nonce_prefix = cipher_.nonce_prefix();
  h.nonce_counter = cipher_.take_counter();
  h.session_id = session_id_;
  const auto header = std::span<uint8_t, HEADER_LEN>(p, HEADER_LEN);
  h.encode(header);
  const crypto::AeadTag tag = cipher_.seal_in_place(h.nonce_counter, associated_data(header), {});
  std::memcpy(p + HEADER_LEN, tag.data(), TAG_LEN);
  return packet.freeze();
}

Bytes PacketBuilder::build_handshake(std::span<const uint8_t> message) {
  ZorHeader h;
  h.flags = FLAG_HANDSHAKE;
  h.payload_len = static_cast<uint16_t>(message.size());
  // Written on a buffer of its own size, whatever the size: a handshake
  // packet is kept for the attempts (and the responder's answer on record),
  // so it must not pin a packet block.
  const size_t total = HEADER_LEN + message.size();
  std::vector<uint8_t> out(total);
  h.encode(std::span<uint8_t, HEADER_LEN>(out.data(), HEADER_LEN));
  if (!message.empty()) std::memcpy(out.data() + HEADER_LEN, message.data(), message.size());
  return Bytes::from_vector(std::move(out));
}

BytesMut PacketBuilder::packet_buffer(size_t total) {
  if (total <= kOwnBufferMax) return BytesMut(total);
  return buffers_.acquire();
}

}  // namespace zor::wire
