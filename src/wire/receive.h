// The receiving steps that every session applies to a sealed (data or
// subprotocol) packet once ZorHeader::parse has accepted it and the caller
// has matched it to its session: length check, open, replay check, event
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

// Opens `packet` with the session's receive state. The replay window
// records the counter only after the packet authenticated. The events share
// the opened payload's memory.
Result<std::vector<Bytes>, ReceiveDrop> open_sealed_packet(PacketCipher& rx, ParsedPacket packet);

}  // namespace zor::wire
