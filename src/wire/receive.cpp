#include "wire/receive.h"

#include "wire/framing.h"

namespace zor::wire {

Result<Bytes, ReceiveDrop> open_sealed_in_place(PacketCipher& rx, const ZorHeader& h, BytesMut datagram) {
  if (datagram.size() != HEADER_LEN + size_t{h.payload_len} + TAG_LEN) return Err(ReceiveDrop::WrongLength);
  // The associated data comes from the received header bytes themselves
  // (they are what `h` was decoded from), so the header is not re-encoded.
  const std::span<uint8_t> bytes = datagram.span();
  const AssociatedData ad = associated_data(bytes.first<HEADER_LEN>());
  if (!open_payload_in_place(rx, h.nonce_counter, ad, bytes.subspan(HEADER_LEN))) return Err(ReceiveDrop::Decryption);
  if (!rx.check_replay(h.nonce_counter)) return Err(ReceiveDrop::Replay);
  return datagram.freeze().slice(HEADER_LEN, h.payload_len);
}

Result<std::vector<Bytes>, ReceiveDrop> open_sealed_packet(PacketCipher& rx, ParsedPacket packet) {
  const ZorHeader& h = packet.header;
  if (packet.payload.size() != size_t{h.payload_len} + TAG_LEN) return Err(ReceiveDrop::WrongLength);
  auto plain = decrypt_payload(rx, h.nonce_counter, h.associated_data(), packet.payload);
  if (!plain) return Err(ReceiveDrop::Decryption);
  if (!rx.check_replay(h.nonce_counter)) return Err(ReceiveDrop::Replay);
  return read_events(*plain, h.event_count);
}

}  // namespace zor::wire
