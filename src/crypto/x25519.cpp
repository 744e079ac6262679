#include "crypto/x25519.h"

#include <sodium.h>

#include "base/hex.h"
#include "crypto/random.h"
#include "platform/fatal.h"

namespace zor::crypto {

PublicKey32 x25519_public(const Key32& secret) noexcept {
  ensure_init();
  PublicKey32 pub{};
  // Fails only for a result of all zeros, impossible for a clamped scalar
  // times the base point.
  if (crypto_scalarmult_base(pub.data(), secret.data()) != 0)
    platform::fatal("crypto", "X25519 base-point multiplication failed");
  return pub;
}

StaticKeypair::StaticKeypair(const StaticKeypair& o) noexcept : secret_key(o.secret_key), public_key(o.public_key) {}

StaticKeypair& StaticKeypair::operator=(const StaticKeypair& o) noexcept {
  secret_key = o.secret_key;
  public_key = o.public_key;
  return *this;
}

StaticKeypair StaticKeypair::generate() noexcept {
  StaticKeypair kp;
  fill_random(kp.secret_key.span());
  kp.public_key = x25519_public(kp.secret_key);
  return kp;
}

StaticKeypair StaticKeypair::from_secret(const Key32& secret) noexcept {
  StaticKeypair kp;
  kp.secret_key = secret;
  kp.public_key = x25519_public(secret);
  return kp;
}

std::string StaticKeypair::debug() const {
  return "StaticKeypair { secret: [REDACTED], public: " + hex_encode(public_key) + " }";
}

Result<Key32, CryptoError> x25519_dh(const Key32& secret, std::span<const uint8_t, kX25519KeyLen> peer_public) noexcept {
  ensure_init();
  Key32 shared;
  // libsodium returns -1 exactly when the shared point is all zero.
  if (crypto_scalarmult(shared.data(), secret.data(), peer_public.data()) != 0 || shared.is_zero())
    return Err(CryptoError::invalid_key("X25519 shared secret is all zero"));
  return shared;
}

}  // namespace zor::crypto
