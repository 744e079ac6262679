// Identity envelopes: an entity's own seed sealed to one target node's X25519
// key, with an attestation signed by the very key being moved. Only the
// holder of the target's X25519 secret can open it, and opening proves that
// the seed belongs to the signer.
//
// Wire form, 209 bytes:
//   [0] version 1 | [1..33) target public key | [33..65) ephemeral public key
//   [65..113) ciphertext (32-byte seed + 16-byte tag) | [113..145) signer
//   [145..209) signature over target public key || binding
//
// Keys: shared = X25519(ephemeral secret, target public) at seal and
// X25519(target secret, ephemeral public) at open;
//   key   = keyed BLAKE2s-256, key "ahi-szhbflvf-arjtwedq", over shared
//   nonce = first 24 bytes of keyed BLAKE2s-256, key "cru-kpjzaubt-eegyf",
//           over ephemeral public || target public
// The 32-byte binding is both the AEAD associated data and part of the
// attestation, so an envelope opens only in the context it was made for.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "base/error.h"
#include "crypto/aead.h"
#include "crypto/secret.h"
#include "crypto/x25519.h"
#include "identity/entity.h"

namespace zor::identity {

inline constexpr size_t kEnvelopeLen = 209;
inline constexpr uint8_t kEnvelopeVersion = 1;

struct EnvelopeError {
  enum class Kind : uint8_t {
    AttestationInvalid,  // 0
    OpenFailed,          // 1
    OriginMismatch,      // 2
    SignerInvalid,       // 3
    SourcePublicOnly,    // 4
    UnknownVersion,      // 5
    // A target key whose shared secret with any ephemeral is all zero (a
    // low-order point): sealing to it would let anyone open the envelope.
    TargetKeyUnusable,   // 6
  };
  Kind kind = Kind::AttestationInvalid;
  uint8_t got = 0;       // UnknownVersion
  uint8_t expected = 0;  // UnknownVersion

  std::string display() const;
  friend bool operator==(const EnvelopeError&, const EnvelopeError&) = default;
};

using X25519PublicKey = crypto::PublicKey32;
using Binding = std::array<uint8_t, 32>;

struct IdentityEnvelope {
  Signature signature{};
  X25519PublicKey target_public_key{};
  EntityId signer;
  X25519PublicKey ephemeral_public_key{};
  std::array<uint8_t, 48> ciphertext{};

  // The caller has checked that 209 bytes are there.
  static Result<IdentityEnvelope, EnvelopeError> from_bytes(std::span<const uint8_t, kEnvelopeLen> bytes);
  std::array<uint8_t, kEnvelopeLen> to_bytes() const;

  friend bool operator==(const IdentityEnvelope&, const IdentityEnvelope&) = default;
};

// The AEAD key and nonce of an envelope, from the X25519 shared secret and
// the two public keys.
struct EnvelopeKeys {
  crypto::Key32 key;
  crypto::XChaChaNonce nonce{};
};
EnvelopeKeys derive_envelope_keys(const crypto::Key32& shared, const X25519PublicKey& ephemeral,
                                  const X25519PublicKey& target);

// Seals `source`'s seed to the target. SourcePublicOnly before anything else
// (no randomness is drawn); TargetKeyUnusable for a low-order target key.
Result<IdentityEnvelope, EnvelopeError> seal_identity(const EntityKeypair& source, const X25519PublicKey& target,
                                                      const Binding& binding);

// Opens an envelope: signer (3), attestation (0), target key (1), decryption
// (1), then the decrypted seed must be the signer's (0).
Result<EntityKeypair, EnvelopeError> open_identity(const IdentityEnvelope& envelope, const crypto::Key32& target_secret,
                                                   const Binding& binding, const EntityId& expected_signer);

// The snapshot reader's form: no envelope section gives no keypair; an opened
// keypair must be the snapshot's entity (else OriginMismatch).
Result<std::optional<EntityKeypair>, EnvelopeError> open_identity_for_snapshot(
    const std::optional<IdentityEnvelope>& section, const crypto::Key32& node_secret, const EntityId& snapshot_entity,
    const Binding& binding);

}  // namespace zor::identity
