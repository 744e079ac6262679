// The packet format between nodes: a fixed 68-byte ZorHeader, a payload, and
// for sealed packets a 16-byte ChaCha20-Poly1305 tag.
//
//  off  len  field           off  len  field
//    0    2  magic 0x5A4F     24    8  session_id
//    2    1  version 1        32    8  stream_id
//    3    1  flags            40    8  sequence
//    4    2  reserved_a 0     48    8  aux_id
//    6    1  unsealed_byte    56    4  reserved_b 0
//    7    1  ext_byte         60    2  ext_word_a
//    8    2  subprotocol      62    2  ext_word_b
//   10    2  channel_hint     64    2  payload_len (without tag)
//   12    4  nonce_prefix     66    2  event_count
//   16    8  nonce_counter
//
// Every multi-byte field is little-endian. Bytes 12..23 are the AEAD nonce;
// the associated data is the other 56 bytes with byte 6 read as zero, so
// byte 6 and bytes 12..15 are the only header bytes not authenticated
// (receivers derive the prefix from their own session).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include <cstring>

#include "base/bytes.h"
#include "base/endian.h"
#include "crypto/aead.h"

namespace zor::wire {

inline constexpr size_t HEADER_LEN = 68;
inline constexpr size_t TAG_LEN = 16;
inline constexpr size_t MAX_PACKET_LEN = 8192;
inline constexpr size_t MAX_PAYLOAD_LEN = MAX_PACKET_LEN - HEADER_LEN - TAG_LEN;  // 8108
inline constexpr size_t LENGTH_PREFIX_LEN = 4;
// The number of empty events that fill the largest payload.
inline constexpr uint16_t MAX_EVENTS_PER_PACKET = MAX_PAYLOAD_LEN / LENGTH_PREFIX_LEN;  // 2027
// The largest single event that fits one packet.
inline constexpr size_t MAX_EVENT_LEN = MAX_PAYLOAD_LEN - LENGTH_PREFIX_LEN;  // 8104
inline constexpr size_t AD_LEN = 56;

inline constexpr uint16_t MAGIC = 0x5A4F;
inline constexpr uint8_t VERSION = 1;

inline constexpr uint8_t FLAG_RELIABLE = 0x01;
inline constexpr uint8_t FLAG_HANDSHAKE = 0x10;
inline constexpr uint8_t FLAG_HEARTBEAT = 0x20;

using AssociatedData = std::array<uint8_t, AD_LEN>;

// The 32-bit nonce prefix of a session: low half of id ^ (id >> 32).
constexpr uint32_t nonce_prefix_for(uint64_t session_id) noexcept {
  return static_cast<uint32_t>(session_id ^ (session_id >> 32));
}

// prefix (4 bytes LE) || counter (8 bytes LE). Inline: it is built once per
// sealed or opened packet, and two stores are all it takes.
inline crypto::ChaChaNonce packet_nonce(uint32_t prefix, uint64_t counter) noexcept {
  crypto::ChaChaNonce n;  // every byte written below
  store_le(n.data(), prefix);
  store_le(n.data() + 4, counter);
  return n;
}

struct ParsedPacket;

struct ZorHeader {
  uint16_t magic = MAGIC;
  uint8_t version = VERSION;
  uint8_t flags = 0;
  uint16_t reserved_a = 0;
  uint8_t unsealed_byte = 0;
  uint8_t ext_byte = 0;
  uint16_t subprotocol = 0;
  uint16_t channel_hint = 0;
  uint32_t nonce_prefix = 0;
  uint64_t nonce_counter = 0;
  uint64_t session_id = 0;
  uint64_t stream_id = 0;
  uint64_t sequence = 0;
  uint64_t aux_id = 0;
  uint32_t reserved_b = 0;
  uint16_t ext_word_a = 0;
  uint16_t ext_word_b = 0;
  uint16_t payload_len = 0;
  uint16_t event_count = 0;

  void encode(std::span<uint8_t, HEADER_LEN> out) const noexcept;
  // Reads the fields as they are; no check.
  static ZorHeader decode(std::span<const uint8_t, HEADER_LEN> in) noexcept;

  // The 56 authenticated bytes: encoded bytes 0..11 and 24..67, byte 6 as 0.
  AssociatedData associated_data() const noexcept;

  // Accepts a datagram that is at least 68 bytes long, starts with the magic,
  // has version 1, payload_len <= 8108 and event_count <= 2027; nothing
  // otherwise. The rest of the datagram becomes the (still sealed) payload,
  // sharing the datagram's memory. The datagram's length is not compared
  // with payload_len here, and flags are not looked at.
  static std::optional<ParsedPacket> parse(Bytes datagram);

  friend bool operator==(const ZorHeader&, const ZorHeader&) = default;
};

// A received packet whose header passed ZorHeader::parse. The sender's
// address stays with whoever received the datagram.
struct ParsedPacket {
  ZorHeader header;
  Bytes payload;  // everything after the header: ciphertext || tag when sealed
};

// The associated data of raw header bytes (byte 6 read as zero): taken
// straight from the bytes on the wire, so a receiver need not re-encode the
// header it decoded. Inline: two fixed-size copies per packet.
inline AssociatedData associated_data(std::span<const uint8_t, HEADER_LEN> header) noexcept {
  constexpr size_t kUnsealedByte = 6, kNonceBegin = 12, kNonceEnd = 24;
  AssociatedData ad;  // every byte written below
  std::memcpy(ad.data(), header.data(), kNonceBegin);
  std::memcpy(ad.data() + kNonceBegin, header.data() + kNonceEnd, HEADER_LEN - kNonceEnd);
  ad[kUnsealedByte] = 0;
  return ad;
}

// Writes every byte of the header; inline so that a builder's constant
// fields (magic, version, the reserved zeros) fold into plain stores.
inline void ZorHeader::encode(std::span<uint8_t, HEADER_LEN> out) const noexcept {
  uint8_t* p = out.data();
  store_le(p + 0, magic);
  p[2] = version;
  p[3] = flags;
  store_le(p + 4, reserved_a);
  p[6] = unsealed_byte;
  p[7] = ext_byte;
  store_le(p + 8, subprotocol);
  store_le(p + 10, channel_hint);
  store_le(p + 12, nonce_prefix);
  store_le(p + 16, nonce_counter);
  store_le(p + 24, session_id);
  store_le(p + 32, stream_id);
  store_le(p + 40, sequence);
  store_le(p + 48, aux_id);
  store_le(p + 56, reserved_b);
  store_le(p + 60, ext_word_a);
  store_le(p + 62, ext_word_b);
  store_le(p + 64, payload_len);
  store_le(p + 66, event_count);
}

}  // namespace zor::wire
