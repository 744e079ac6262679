#include "crypto/aead.h"

#include <sodium.h>

#include "crypto/random.h"
#include "platform/fatal.h"

namespace zor::crypto {

// libsodium explicitly supports in-place operation (c == m) for the detached
// AEAD functions; encryption fails only for lengths beyond 2^38 bytes, which
// no caller of this layer comes near.

namespace {

// libsodium declares its buffer arguments non-null even for empty input; an
// empty span may carry a null pointer, so empty buffers point at a dummy.
uint8_t* buf(std::span<uint8_t> s) noexcept {
  static uint8_t dummy;
  return s.empty() ? &dummy : s.data();
}

}  // namespace

AeadTag ChaCha20Poly1305::seal_in_place(const ChaChaNonce& nonce, std::span<const uint8_t> ad,
                                        std::span<uint8_t> data) const noexcept {
  ensure_init();
  AeadTag tag{};
  if (crypto_aead_chacha20poly1305_ietf_encrypt_detached(buf(data), tag.data(), nullptr, buf(data), data.size(),
                                                         ad.data(), ad.size(), nullptr, nonce.data(), key_.data()) != 0)
    platform::fatal("crypto", "ChaCha20-Poly1305 encryption failed");
  return tag;
}

bool ChaCha20Poly1305::open_in_place(const ChaChaNonce& nonce, std::span<const uint8_t> ad, std::span<uint8_t> data,
                                     std::span<const uint8_t, kAeadTagLen> tag) const noexcept {
  ensure_init();
  if (crypto_aead_chacha20poly1305_ietf_decrypt_detached(buf(data), nullptr, buf(data), data.size(), tag.data(),
                                                         ad.data(), ad.size(), nonce.data(), key_.data()) == 0)
    return true;
  wipe(data.data(), data.size());
  return false;
}

AeadTag XChaCha20Poly1305::seal_in_place(const XChaChaNonce& nonce, std::span<const uint8_t> ad,
                                         std::span<uint8_t> data) const noexcept {
  ensure_init();
  AeadTag tag{};
  if (crypto_aead_xchacha20poly1305_ietf_encrypt_detached(buf(data), tag.data(), nullptr, buf(data), data.size(),
                                                          ad.data(), ad.size(), nullptr, nonce.data(), key_.data()) != 0)
    platform::fatal("crypto", "XChaCha20-Poly1305 encryption failed");
  return tag;
}

bool XChaCha20Poly1305::open_in_place(const XChaChaNonce& nonce, std::span<const uint8_t> ad, std::span<uint8_t> data,
                                      std::span<const uint8_t, kAeadTagLen> tag) const noexcept {
  ensure_init();
  if (crypto_aead_xchacha20poly1305_ietf_decrypt_detached(buf(data), nullptr, buf(data), data.size(), tag.data(),
                                                          ad.data(), ad.size(), nonce.data(), key_.data()) == 0)
    return true;
  wipe(data.data(), data.size());
  return false;
}

}  // namespace zor::crypto
