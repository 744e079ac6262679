// PacketCipher: the cipher state of one direction of one session.
//
// Every PacketBuilder holds one keyed with the session's tx key and draws
// nonce counters from the session's shared atomic counter; each session
// holds one keyed with its rx key, whose replay window it consults for
// every packet it accepts. The nonce of a packet is the session's 32-bit
// prefix followed by the packet's 64-bit counter.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>

#include "base/bytes.h"
#include "base/error.h"
#include "crypto/aead.h"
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

  crypto::AeadTag seal_in_place(uint64_t counter, std::span<const uint8_t> ad, std::span<uint8_t> data) const noexcept;
  // On failure `data` is zeroed.
  bool open_in_place(uint64_t counter, std::span<const uint8_t> ad, std::span<uint8_t> data,
                     std::span<const uint8_t, TAG_LEN> tag) const noexcept;

  // ReplayWindow::check_and_update under the replay lock.
  bool check_replay(uint64_t counter);

  // True when `payload` is exactly the 16-byte tag of an empty plaintext
  // under this state, the header's counter and the header's associated
  // data, and the counter is fresh (then recorded). The caller refreshes
  // its session's receive time on true. Nothing changes on false.
  bool verify_heartbeat(const ZorHeader& header, const Bytes& payload);

 private:
  crypto::ChaCha20Poly1305 cipher_;
  std::shared_ptr<NonceCounter> counter_;
  std::mutex replay_lock_;  // held only for one window check
  ReplayWindow replay_;
  uint32_t nonce_prefix_ = 0;
};

// Opens a sealed payload (ciphertext || tag) received with `counter`.
// A uniquely held payload is decrypted in place; a shared one is copied
// once first. Errors (CryptoError::Decryption): "buffer too small" for a
// uniquely held payload shorter than the tag, "decryption failed" for a
// shared one, and "decryption failed" for any authentication failure, after
// which the bytes are wiped. The plaintext shares the payload's memory.
Result<Bytes, crypto::CryptoError> decrypt_payload(const PacketCipher& rx, uint64_t counter, const AssociatedData& ad,
                                                   Bytes sealed);

}  // namespace zor::wire
