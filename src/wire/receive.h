// The receiving steps that every session applies to a sealed (data or
// subprotocol) packet once its header has been accepted and the caller has
// matched it to its session: length check, open, replay check, event
// split. Handshake and heartbeat packets take their own roads (the Noise
// driver; PacketCipher::verify_heartbeat). Every refusal means: drop the
// datagram without reply.
#pragma once

#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "wire/header.h"
#include "wire/packet_cipher.h"

namespace zor::wire {

enum class ReceiveDrop {
  WrongLength,  // datagram is not exactly 68 + payload_len + 16 bytes
  Decryption,   // the tag did not verify
  Replay,       // counter already seen or too old
};

// Opens the whole received datagram `datagram` (header `h` already decoded
// from its first 68 bytes, which are also read as the associated data) in
// place: its payload is decrypted where it lies, then the
// buffer is frozen and the result is the opened payload (h.event_count
// frames; read_events or event_spans split it), a slice of that buffer:
// nothing is copied or allocated. The replay window records the counter
// only after the packet authenticated. `datagram` is consumed either way.
Result<Bytes, ReceiveDrop> open_sealed_in_place(PacketCipher& rx, const ZorHeader& h, BytesMut datagram);

// The same for a parsed packet whose payload others may share: opened on a
// private copy.
Result<std::vector<Bytes>, ReceiveDrop> open_sealed_packet(PacketCipher& rx, ParsedPacket packet);

}  // namespace zor::wire
