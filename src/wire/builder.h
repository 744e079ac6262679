// PacketBuilder: writes the four packet kinds of a session, one packet at a
// time, into a reused 8192-byte buffer.
//
//   kind         flags     subprotocol  payload                  tag  length
//   data         caller's  0            0..2027 framed events    yes  84 + payload
//   subprotocol  caller's  caller's id  0..2027 framed events    yes  84 + payload
//   heartbeat    0x20      0            none                     yes  84
//   handshake    0x10      0            one Noise message as is  no   68 + message
//
// Every sealed packet takes one value of the session's shared nonce counter
// (fetch-and-add), so builders of one session never reuse a nonce even when
// they seal on several threads at once. Each builder seals through its own
// cipher context (see PacketCipher), so one builder is used by one thread
// at a time: its pool lends it to one holder only. Each packet over 512
// bytes is written into a block lent from the builder's own BufferPool (made
// by the first such packet) and handed out without copying (a smaller one,
// and every handshake packet, on a buffer of its own size); when the last holder of a packet lets go, its block returns to
// the pool (a few are kept) and a later packet is written into it. A block
// is therefore never written while any holder can still read it.
//
// Error policy: more than MAX_EVENTS_PER_PACKET events is a programming
// error of the batching layer and fatal. Events whose framed size exceeds
// one packet are refused with a PacketError before anything is sealed or a
// counter value is used: a packet whose 16-bit payload_len would wrap is
// never produced.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "base/buffer_pool.h"
#include "base/bytes.h"
#include "base/error.h"
#include "crypto/secret.h"
#include "wire/header.h"
#include "wire/packet_cipher.h"

namespace zor::wire {

struct PacketError {
  enum class Kind { EventTooLarge, PayloadTooLarge };
  Kind kind = Kind::PayloadTooLarge;
  size_t size = 0;  // the event's bytes, or the framed payload's bytes

  // "event of {} bytes does not fit one packet (largest event: 8104 bytes)"
  // "framed events of {} bytes do not fit one packet (largest payload: 8108 bytes)"
  std::string display() const;

  friend bool operator==(const PacketError&, const PacketError&) = default;
};

struct SentPacket;  // wire/reliability.h

class PacketBuilder {
 public:
  // A builder for handshake packets only: its own counter, session 0, and an
  // all-zero key that is never used (handshake packets are not sealed).
  PacketBuilder();
  PacketBuilder(const crypto::Key32& key, uint64_t session_id, uint64_t aux_id, std::shared_ptr<NonceCounter> counter);
  PacketBuilder(const PacketBuilder&) = delete;
  PacketBuilder& operator=(const PacketBuilder&) = delete;

  Result<Bytes, PacketError> build(uint64_t stream_id, uint64_t sequence, std::span<const Bytes> events, uint8_t flags);
  // A resend of a reliable packet: the first send's stream, sequence,
  // events, flags, channel hint and aux id (whatever this builder holds,
  // which it keeps), a fresh nonce.
  Result<Bytes, PacketError> build_resend(const SentPacket& packet);
  // With subprotocol 0 this is exactly build().
  Result<Bytes, PacketError> build_subprotocol(uint64_t stream_id, uint64_t sequence, std::span<const Bytes> events,
                                               uint8_t flags, uint16_t subprotocol);
  // An 84-byte heartbeat: flags 0x20, the session's id and a fresh counter,
  // everything else zero, and the tag of an empty payload.
  Bytes build_heartbeat();
  // A handshake packet carrying `message` unchanged; no counter, no seal.
  Bytes build_handshake(std::span<const uint8_t> message);

  // Written into every data and subprotocol packet until set again; builds
  // and pool loans leave it as it is.
  void set_channel_hint(uint16_t hint) noexcept { channel_hint_ = hint; }
  uint16_t channel_hint() const noexcept { return channel_hint_; }
  // The one-shot header extension (bytes 60, 62 and 7): copied into the next
  // data or subprotocol packet only, then cleared.
  void set_header_extension(uint16_t word_a, uint16_t word_b, uint8_t byte) noexcept {
    ext_word_a_ = word_a;
    ext_word_b_ = word_b;
    ext_byte_ = byte;
  }

  uint64_t session_id() const noexcept { return session_id_; }
  uint64_t aux_id() const noexcept { return aux_id_; }
  void set_aux_id(uint64_t aux) noexcept { aux_id_ = aux; }
  const PacketCipher& cipher() const noexcept { return cipher_; }

  // Moves the builder to another session: new key, the session's counter,
  // prefix from the new id. Buffers and the channel hint stay.
  void rekey(const crypto::Key32& key, uint64_t session_id, std::shared_ptr<NonceCounter> counter);

 private:
  enum class Caller { Build, BuildSubprotocol };
  Result<Bytes, PacketError> build_sealed(Caller caller, uint64_t stream_id, uint64_t sequence,
                                          std::span<const Bytes> events, uint8_t flags, uint16_t subprotocol);
  // Released packet blocks a builder keeps for later packets.
  static constexpr size_t kKeptBuffers = 4;
  // Packets up to this size (heartbeats, acknowledgements, most control
  // packets) are written on a buffer of their own size instead of a block,
  // so a session that only keeps itself alive holds no block.
  static constexpr size_t kOwnBufferMax = 512;
  BytesMut packet_buffer(size_t total);

  PacketCipher cipher_;
  BufferPool buffers_{MAX_PACKET_LEN, kKeptBuffers};
  uint64_t session_id_ = 0;
  uint64_t aux_id_ = 0;
  uint16_t channel_hint_ = 0;
  uint16_t ext_word_a_ = 0;
  uint16_t ext_word_b_ = 0;
  uint8_t ext_byte_ = 0;
};

}  // namespace zor::wire
