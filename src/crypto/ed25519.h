// Ed25519 (RFC 8032, pure: no pre-hash, no context) with strict verification.
//
// Strict verification refuses everything the plain equation would let
// through: a public key that is not a canonical encoding of a curve point or
// is of small order, a signature scalar S that is not below the group order,
// and a signature point R of small order; R is then compared by its encoding
// with the recomputed point, so a non-canonical R never verifies.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "crypto/secret.h"

namespace zor::crypto {

inline constexpr size_t kEd25519SeedLen = 32;
inline constexpr size_t kEd25519PublicKeyLen = 32;
inline constexpr size_t kEd25519SignatureLen = 64;

using Ed25519PublicKey = std::array<uint8_t, kEd25519PublicKeyLen>;
using Ed25519Signature = std::array<uint8_t, kEd25519SignatureLen>;

enum class Ed25519Error : uint8_t {
  InvalidPublicKey,  // the 32 bytes do not decode to a curve point
  InvalidSignature,  // decodes, but the strict check refuses the signature
};

// A complete signing key. Holds the 32-byte seed and libsodium's 64-byte
// secret key (seed followed by the public key), both in wiping storage: they
// are overwritten with zeros when the key is destroyed or moved from. Never
// printed.
class Ed25519SigningKey {
 public:
  static Ed25519SigningKey from_seed(std::span<const uint8_t, kEd25519SeedLen> seed) noexcept;

  Ed25519SigningKey(const Ed25519SigningKey&) = delete;
  Ed25519SigningKey& operator=(const Ed25519SigningKey&) = delete;
  Ed25519SigningKey(Ed25519SigningKey&&) noexcept = default;
  Ed25519SigningKey& operator=(Ed25519SigningKey&&) noexcept = default;

  const Ed25519PublicKey& public_key() const noexcept { return public_; }
  std::span<const uint8_t, kEd25519SeedLen> seed() const noexcept { return seed_.span(); }

  Ed25519Signature sign(std::span<const uint8_t> message) const noexcept;
  Ed25519Signature sign(std::string_view message) const noexcept {
    return sign(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(message.data()), message.size()));
  }

  // "Ed25519SigningKey([REDACTED])"
  std::string debug() const { return "Ed25519SigningKey([REDACTED])"; }

 private:
  Ed25519SigningKey() = default;

  Secret<kEd25519SeedLen> seed_;
  Secret<64> secret_;  // libsodium layout: seed || public key
  Ed25519PublicKey public_{};
};

// Whether the 32 bytes decompress to a point of the curve (any order; the
// strict verifier refuses small-order points separately).
bool ed25519_point_decodes(std::span<const uint8_t, kEd25519PublicKeyLen> public_key) noexcept;

// Strict verification. InvalidPublicKey when the key does not decode to a
// curve point; InvalidSignature for every other refusal.
Result<void, Ed25519Error> ed25519_verify_strict(std::span<const uint8_t, kEd25519PublicKeyLen> public_key,
                                                 std::span<const uint8_t> message,
                                                 std::span<const uint8_t, kEd25519SignatureLen> signature) noexcept;

}  // namespace zor::crypto
