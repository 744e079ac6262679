#include "identity/entity.h"
#include "base/bytes.h"

#include <cstdio>

#include "base/hash.h"
#include "base/hex.h"
#include "crypto/blake2s.h"
#include "crypto/random.h"
#include "identity/layout.h"
#include "platform/fatal.h"

namespace zor::identity {

namespace {

constexpr std::string_view kOriginTag = "zor-origin-v1";
constexpr std::string_view kNodeIdTag = "oag-cmiy-xl-d0";

}  // namespace

std::string EntityId::hex() const { return hex_encode(bytes); }

std::string EntityId::debug() const {
  return "EntityId(" + hex_encode(std::span<const uint8_t>(bytes.data(), 8)) + "...)";
}

std::string EntityError::display() const {
  static constexpr std::string_view kTexts[] = {
      "invalid public key",
      "invalid signature",
      "keypair is public-only; signing is not available",
  };
  return std::string(kTexts[static_cast<size_t>(kind)]);
}

std::array<uint8_t, 32> node_id_digest(const EntityId& id) noexcept {
  const auto d = crypto::blake2s_256_keyed(bytes_of(kNodeIdTag), id.bytes);
  std::array<uint8_t, 32> out;
  std::copy(d.data(), d.data() + 32, out.begin());
  return out;
}

uint64_t derive_node_id(const EntityId& id) noexcept {
  return load_le<uint64_t>(crypto::blake2s_256_keyed(bytes_of(kNodeIdTag), id.bytes).data());
}

uint64_t derive_origin_hash(const EntityId& id) noexcept {
  return load_le<uint64_t>(crypto::blake2s_256_keyed(bytes_of(kOriginTag), id.bytes).data());
}

uint64_t fork_origin(uint64_t parent_origin, uint64_t fork_sequence) noexcept {
  return xxh3_64(FixedLayout<20>().le(parent_origin).le(fork_sequence).ascii("fork").done());
}

Result<void, EntityError> verify_entity_signature(const EntityId& signer, std::span<const uint8_t> message,
                                                  std::span<const uint8_t, 64> signature) noexcept {
  auto r = crypto::ed25519_verify_strict(signer.bytes, message, signature);
  if (r) return {};
  return Err(EntityError{r.error() == crypto::Ed25519Error::InvalidPublicKey ? EntityError::Kind::InvalidPublicKey
                                                                             : EntityError::Kind::InvalidSignature});
}

EntityKeypair EntityKeypair::generate() {
  // The generator aborts the process when the system cannot supply
  // randomness, so no keypair is ever built from a partial seed.
  Seed seed;
  crypto::fill_random(seed.span());
  return from_seed(seed.span());
}

EntityKeypair EntityKeypair::from_seed(std::span<const uint8_t, 32> seed) {
  auto inner = std::make_shared<Inner>();
  inner->signing.emplace(crypto::Ed25519SigningKey::from_seed(seed));
  inner->id = EntityId::from(inner->signing->public_key());
  inner->origin_hash = derive_origin_hash(inner->id);
  inner->node_id = derive_node_id(inner->id);
  return EntityKeypair(std::move(inner));
}

EntityKeypair EntityKeypair::public_only(const EntityId& id) {
  auto inner = std::make_shared<Inner>();
  inner->id = id;
  inner->origin_hash = derive_origin_hash(id);
  inner->node_id = derive_node_id(id);
  return EntityKeypair(std::move(inner));
}

Signature EntityKeypair::sign(std::span<const uint8_t> message) const {
  if (is_read_only()) {
    platform::fatal("identity",
                    "EntityKeypair::sign called on public-only keypair — use try_sign or check is_read_only() "
                    "before signing");
  }
  return inner_->signing->sign(message);
}

Result<Signature, EntityError> EntityKeypair::try_sign(std::span<const uint8_t> message) const {
  if (is_read_only()) return Err(EntityError{EntityError::Kind::PublicOnly});
  return inner_->signing->sign(message);
}

Seed EntityKeypair::secret_bytes() const {
  if (is_read_only()) {
    platform::fatal("identity",
                    "EntityKeypair::secret_bytes called on public-only keypair — use try_secret_bytes or check "
                    "is_read_only()");
  }
  return Seed(inner_->signing->seed());
}

Result<Seed, EntityError> EntityKeypair::try_secret_bytes() const {
  if (is_read_only()) return Err(EntityError{EntityError::Kind::PublicOnly});
  return Seed(inner_->signing->seed());
}

std::string EntityKeypair::debug() const {
  return "EntityKeypair { entity_id: " + inner_->id.debug() +
         (is_read_only() ? ", public_only: true }" : ", secret: [REDACTED] }");
}

std::string ForkChainMismatch::display() const {
  return "fork chain origin " + hex_0x(chain_origin) + " does not match keypair origin " + hex_0x(keypair_origin);
}

Result<void, ForkChainMismatch> check_fork_chain_origin(const EntityKeypair& keypair, uint64_t chain_origin) {
  if (keypair.origin_hash() != chain_origin) return Err(ForkChainMismatch{chain_origin, keypair.origin_hash()});
  return {};
}

}  // namespace zor::identity
