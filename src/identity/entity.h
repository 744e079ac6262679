// Entity keys and the handles derived from them.
//
// Every node, daemon, operator and delegated agent is named by an Ed25519
// public key, its EntityId. Two 64-bit handles are derived from the id once,
// when a keypair is built, and travel with it:
//   origin hash = first 8 bytes (LE) of keyed BLAKE2s-256, key "zor-origin-v1"
//   node id     = first 8 bytes (LE) of keyed BLAKE2s-256, key "oag-cmiy-xl-d0"
// Receivers recompute both from an id they were sent, so the free functions
// below are the one place these derivations live.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "base/error.h"
#include "crypto/ed25519.h"
#include "crypto/secret.h"

namespace zor::identity {

struct EntityId {
  std::array<uint8_t, 32> bytes{};

  static EntityId from(std::span<const uint8_t, 32> b) {
    EntityId id;
    std::copy(b.begin(), b.end(), id.bytes.begin());
    return id;
  }
  std::span<const uint8_t, 32> span() const { return bytes; }
  // 64 lowercase hex digits.
  std::string hex() const;
  // "EntityId(00112233445566aa...)": the first 8 bytes only.
  std::string debug() const;

  friend auto operator<=>(const EntityId&, const EntityId&) = default;
};
inline std::span<const uint8_t> hash_bytes(const EntityId& id) { return id.bytes; }

using Signature = crypto::Ed25519Signature;
using Seed = crypto::Secret<32>;

struct EntityError {
  enum class Kind : uint8_t { InvalidPublicKey, InvalidSignature, PublicOnly };
  Kind kind = Kind::InvalidPublicKey;

  // "invalid public key", "invalid signature",
  // "keypair is public-only; signing is not available".
  std::string display() const;
  friend bool operator==(const EntityError&, const EntityError&) = default;
};

uint64_t derive_origin_hash(const EntityId& id) noexcept;
uint64_t derive_node_id(const EntityId& id) noexcept;
// All 32 bytes of the node-id derivation; the node id is its first 8 bytes.
std::array<uint8_t, 32> node_id_digest(const EntityId& id) noexcept;

// The origin hash of a daemon's fork: XXH3-64 (seed 0) over the parent origin
// (u64 LE), the fork sequence (u64 LE) and "fork".
uint64_t fork_origin(uint64_t parent_origin, uint64_t fork_sequence) noexcept;

// Strict Ed25519 check of a signature made by the entity. InvalidPublicKey
// when the id is not a curve point, InvalidSignature otherwise.
Result<void, EntityError> verify_entity_signature(const EntityId& signer, std::span<const uint8_t> message,
                                                  std::span<const uint8_t, 64> signature) noexcept;

// An entity's keypair: complete (can sign) or public-only (names a party
// whose secret is held elsewhere). Immutable; copies share one allocation,
// and the secret is wiped when the last copy goes.
class EntityKeypair {
 public:
  // 32 fresh bytes from the operating system's generator.
  static EntityKeypair generate();
  static EntityKeypair from_seed(std::span<const uint8_t, 32> seed);
  static EntityKeypair public_only(const EntityId& id);

  bool is_read_only() const noexcept { return !inner_->signing.has_value(); }
  const EntityId& entity_id() const noexcept { return inner_->id; }
  uint64_t origin_hash() const noexcept { return inner_->origin_hash; }
  uint64_t node_id() const noexcept { return inner_->node_id; }

  // Precondition: a complete keypair (fatal otherwise).
  Signature sign(std::span<const uint8_t> message) const;
  Result<Signature, EntityError> try_sign(std::span<const uint8_t> message) const;
  // The 32-byte seed. Precondition: a complete keypair (fatal otherwise).
  Seed secret_bytes() const;
  Result<Seed, EntityError> try_secret_bytes() const;

  // "EntityKeypair { entity_id: EntityId(...), secret: [REDACTED] }"; the
  // secret never appears in any text.
  std::string debug() const;

  // Whether two values share one keypair allocation.
  bool same_instance(const EntityKeypair& o) const noexcept { return inner_ == o.inner_; }

 private:
  struct Inner {
    std::optional<crypto::Ed25519SigningKey> signing;
    EntityId id;
    uint64_t origin_hash = 0;
    uint64_t node_id = 0;
  };
  explicit EntityKeypair(std::shared_ptr<const Inner> inner) : inner_(std::move(inner)) {}
  std::shared_ptr<const Inner> inner_;
};

// The check made when a forked daemon is hosted under a keypair: the
// keypair's origin hash must be the fork chain's origin.
struct ForkChainMismatch {
  uint64_t chain_origin = 0;
  uint64_t keypair_origin = 0;
  // "fork chain origin 0x.. does not match keypair origin 0x.."
  std::string display() const;
};
Result<void, ForkChainMismatch> check_fork_chain_origin(const EntityKeypair& keypair, uint64_t chain_origin);

}  // namespace zor::identity
