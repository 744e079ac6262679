#include "crypto/ed25519.h"

#include <sodium.h>

#include "crypto/random.h"

namespace zor::crypto {

namespace {

// The compressed encoding of the Ed25519 base point.
constexpr std::array<uint8_t, 32> kBasePoint = {
    0x58, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66,
    0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66};

}  // namespace

Ed25519SigningKey Ed25519SigningKey::from_seed(std::span<const uint8_t, kEd25519SeedLen> seed) noexcept {
  ensure_init();
  Ed25519SigningKey key;
  key.seed_ = Secret<kEd25519SeedLen>(seed);
  crypto_sign_ed25519_seed_keypair(key.public_.data(), key.secret_.data(), key.seed_.data());
  return key;
}

Ed25519Signature Ed25519SigningKey::sign(std::span<const uint8_t> message) const noexcept {
  Ed25519Signature sig{};
  crypto_sign_ed25519_detached(sig.data(), nullptr, message.data(), message.size(), secret_.data());
  return sig;
}

bool ed25519_point_decodes(std::span<const uint8_t, kEd25519PublicKeyLen> public_key) noexcept {
  ensure_init();
  // Point addition decodes both operands and fails exactly when one of them
  // is not on the curve; adding the base point leaves only the key in doubt.
  std::array<uint8_t, 32> sum{};
  const bool ok = crypto_core_ed25519_add(sum.data(), public_key.data(), kBasePoint.data()) == 0;
  return ok;
}

Result<void, Ed25519Error> ed25519_verify_strict(std::span<const uint8_t, kEd25519PublicKeyLen> public_key,
                                                 std::span<const uint8_t> message,
                                                 std::span<const uint8_t, kEd25519SignatureLen> signature) noexcept {
  if (!ed25519_point_decodes(public_key)) return Err(Ed25519Error::InvalidPublicKey);
  // libsodium (1.0.16 and later, built without ED25519_COMPAT) refuses a
  // non-canonical S, a small-order R, and a non-canonical or small-order key
  // before it checks the equation by comparing R's encoding.
  if (crypto_sign_ed25519_verify_detached(signature.data(), message.data(), message.size(), public_key.data()) != 0) {
    return Err(Ed25519Error::InvalidSignature);
  }
  return {};
}

}  // namespace zor::crypto
