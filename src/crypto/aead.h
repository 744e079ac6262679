// ChaCha20-Poly1305 (IETF, 96-bit nonce) and XChaCha20-Poly1305 (192-bit
// nonce), with detached 16-byte tags and in-place operation: the plaintext
// buffer becomes the ciphertext and back, the tag lives beside it.
//
// open_in_place checks the tag in constant time before decrypting; on
// failure it zeroes the buffer, so neither unauthenticated plaintext nor the
// rejected ciphertext survives in it.
//
// These go through libsodium with nothing kept between messages; packets,
// many messages under one key, go through ChaCha20Poly1305Context
// (aead_context.h) instead.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "crypto/secret.h"

namespace zor::crypto {

inline constexpr size_t kAeadKeyLen = 32;
inline constexpr size_t kAeadTagLen = 16;
inline constexpr size_t kChaChaNonceLen = 12;
inline constexpr size_t kXChaChaNonceLen = 24;

using AeadTag = std::array<uint8_t, kAeadTagLen>;
using ChaChaNonce = std::array<uint8_t, kChaChaNonceLen>;
using XChaChaNonce = std::array<uint8_t, kXChaChaNonceLen>;

class ChaCha20Poly1305Context;

class ChaCha20Poly1305 {
 public:
  ChaCha20Poly1305() = default;  // all-zero key
  explicit ChaCha20Poly1305(const Key32& key) noexcept : key_(key) {}

  AeadTag seal_in_place(const ChaChaNonce& nonce, std::span<const uint8_t> ad, std::span<uint8_t> data) const noexcept;
  [[nodiscard]] bool open_in_place(const ChaChaNonce& nonce, std::span<const uint8_t> ad, std::span<uint8_t> data,
                                   std::span<const uint8_t, kAeadTagLen> tag) const noexcept;

 private:
  friend class ChaCha20Poly1305Context;  // keys its OpenSSL context from key_
  Key32 key_;
};

class XChaCha20Poly1305 {
 public:
  XChaCha20Poly1305() = default;
  explicit XChaCha20Poly1305(const Key32& key) noexcept : key_(key) {}

  AeadTag seal_in_place(const XChaChaNonce& nonce, std::span<const uint8_t> ad, std::span<uint8_t> data) const noexcept;
  [[nodiscard]] bool open_in_place(const XChaChaNonce& nonce, std::span<const uint8_t> ad, std::span<uint8_t> data,
                                   std::span<const uint8_t, kAeadTagLen> tag) const noexcept;

 private:
  Key32 key_;
};

}  // namespace zor::crypto
