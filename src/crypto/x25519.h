// X25519: static keypairs and Diffie-Hellman. A DH whose result is all zero
// (the peer sent a low-order point) is refused, so no key is ever derived
// from a value an attacker can force.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "base/error.h"
#include "crypto/error.h"
#include "crypto/secret.h"

namespace zor::crypto {

inline constexpr size_t kX25519KeyLen = 32;
using PublicKey32 = std::array<uint8_t, kX25519KeyLen>;

// The X25519 keypair of a Noise party: the 32-byte secret half first, then
// the 32-byte public half. The secret half wipes itself and never prints.
struct StaticKeypair {
  Key32 secret_key;
  PublicKey32 public_key{};

  StaticKeypair() noexcept = default;
  // Both halves as a caller stored them; the public half is taken as given.
  StaticKeypair(std::span<const uint8_t, kX25519KeyLen> secret, const PublicKey32& public_half) noexcept
      : secret_key(secret), public_key(public_half) {}
  // Out of line: inlined into a copy of an std::optional<StaticKeypair>
  // that is empty, g++ 12 reports reads of uninitialised memory.
  StaticKeypair(const StaticKeypair& o) noexcept;
  StaticKeypair& operator=(const StaticKeypair& o) noexcept;

  static StaticKeypair generate() noexcept;
  // Rebuilds the public half from a stored secret half.
  static StaticKeypair from_secret(const Key32& secret) noexcept;

  // "StaticKeypair { secret: [REDACTED], public: <hex> }"
  std::string debug() const;
};

// The public key of a secret scalar.
PublicKey32 x25519_public(const Key32& secret) noexcept;

// Shared secret of `secret` and the peer's `peer_public`; InvalidKey when
// the result is all zero.
Result<Key32, CryptoError> x25519_dh(const Key32& secret, std::span<const uint8_t, kX25519KeyLen> peer_public) noexcept;

}  // namespace zor::crypto
