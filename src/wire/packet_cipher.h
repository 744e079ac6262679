// PacketCipher: the cipher state of one direction of one session.
//
// Every PacketBuilder holds one keyed with the session's tx key and draws
// nonce counters from the session's shared atomic counter; each session
// holds one keyed with its rx key, whose replay window it consults for
// every packet it accepts. The nonce of a packet is the session's 32-bit
// prefix followed by the packet's 64-bit counter.
//
// Packets are sealed and opened through one reusable OpenSSL cipher context
// per PacketCipher (crypto::ChaCha20Poly1305Context): keyed once, only the
// nonce set per packet; short payloads go through libsodium, which is
// faster for them, with the same bytes. A PacketCipher has one user at a time,
// and nothing in it takes a lock: the send side is one per builder, and a
// builder is used by whoever holds it on loan from its pool; the receive
// side (context and replay window) is changed only by whoever owns the
// session's receive state (the session layer's receive loop).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>

#include "base/bytes.h"
#include "base/error.h"
#include "crypto/aead.h"
#include "crypto/aead_context.h"
#include "crypto/error.h"
#include "wire/header.h"
#include "wire/replay_window.h"

namespace zor::wire {

// The session's packet counter, shared by every builder of one session.
using NonceCounter = std::atomic<uint64_t>;

class PacketCipher {
 public:
  // A fresh shared counter at 0 unless one is given.
  PacketCipher(const crypto::Key32& key, uint64_t session_id,
               std::shared_ptr<NonceCounter> counter = std::make_shared<NonceCounter>(0));
  PacketCipher(const PacketCipher&) = delete;
  PacketCipher& operator=(const PacketCipher&) = delete;

  // Replaces key, counter and prefix and clears the replay window (a builder
  // moved to another session).
  void rekey(const crypto::Key32& key, uint64_t session_id, std::shared_ptr<NonceCounter> counter);

  uint32_t nonce_prefix() const noexcept { return nonce_prefix_; }
  const std::shared_ptr<NonceCounter>& nonce_counter() const noexcept { return counter_; }
  // Takes this packet's counter: one fetch-and-add on the shared counter.
  uint64_t take_counter() const noexcept { return counter_->fetch_add(1, std::memory_order_relaxed); }

  // Inline so a packet's nonce is built straight into the AEAD call's
  // argument; the AEAD itself stays out of line.
  crypto::AeadTag seal_in_place(uint64_t counter, std::span<const uint8_t> ad, std::span<uint8_t> data) noexcept {
    return cipher_.seal_in_place(packet_nonce(nonce_prefix_, counter), ad, data);
  }
  // On failure `data` is zeroed. `tag` may lie right after `data` (a
  // received datagram opened where it lies).
  [[nodiscard]] bool open_in_place(uint64_t counter, std::span<const uint8_t> ad, std::span<uint8_t> data,
                                   std::span<const uint8_t, TAG_LEN> tag) noexcept {
    return cipher_.open_in_place(packet_nonce(nonce_prefix_, counter), ad, data, tag);
  }
  // What seals and opens the payloads long enough for OpenSSL (OpenSSL
  // unless it could not provide a context).
  crypto::ChaCha20Poly1305Context::Engine engine() const noexcept { return cipher_.engine(); }

  // ReplayWindow::check_and_update (receive-state owner only).
  bool check_replay(uint64_t counter) noexcept { return replay_.check_and_update(counter); }

  // True when `payload` is exactly the 16-byte tag of an empty plaintext
  // under this state, the header's counter and the header's associated
  // data, and the counter is fresh (then recorded). The caller refreshes
  // its session's receive time on true. Nothing changes on false.
  bool verify_heartbeat(const ZorHeader& header, const Bytes& payload);

 private:
  crypto::ChaCha20Poly1305Context cipher_;
  std::shared_ptr<NonceCounter> counter_;
  ReplayWindow replay_;
  uint32_t nonce_prefix_ = 0;
};

// Opens `sealed` (ciphertext || tag, received with `counter`) in place.
// Errors (CryptoError::Decryption): "buffer too small" when it is shorter
// than the tag, "decryption failed" for any authentication failure, after
// which the bytes are wiped. On success the first size - 16 bytes are the
// plaintext.
Result<void, crypto::CryptoError> open_payload_in_place(PacketCipher& rx, uint64_t counter,
                                                        const AssociatedData& ad, std::span<uint8_t> sealed);

// The same for a payload that others may hold: it is opened on one private
// copy (the caller's bytes never change), and the plaintext is that copy.
Result<Bytes, crypto::CryptoError> decrypt_payload(PacketCipher& rx, uint64_t counter, const AssociatedData& ad,
                                                   const Bytes& sealed);

}  // namespace zor::wire
