// The identity handle: what an entity needs to act. A complete keypair, a
// shared token cache, and the issuer generation stamped into every token it
// issues (a revocation floor per issuer invalidates every older token at
// once). Copies share the keypair and the cache.
//
// Identity state, 37 bytes: [0] version 1, [1..33) the secret seed,
// [33..37) issuer generation u32 LE. It carries the secret in the clear, so
// it lives in wiping storage and whoever stores it must protect it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "crypto/secret.h"
#include "identity/entity.h"
#include "identity/token.h"
#include "identity/token_cache.h"

namespace zor::identity {

inline constexpr size_t kIdentityStateLen = 37;
inline constexpr uint8_t kIdentityStateVersion = 1;

using IdentityState = crypto::Secret<kIdentityStateLen>;

struct IdentityError {
  enum class Kind : uint8_t { BadLength, UnsupportedVersion, GenerationRegress, GenerationExhausted };
  Kind kind = Kind::BadLength;
  uint64_t got = 0;      // BadLength: the length given
  uint8_t version = 0;   // UnsupportedVersion
  uint32_t at = 0;       // GenerationRegress: the current generation
  uint32_t asked = 0;    // GenerationRegress: the generation asked for

  std::string display() const;
  // "invalid_state_length", "unsupported_state_version",
  // "generation_went_backwards", "generation_exhausted".
  std::string_view kind_word() const;
  friend bool operator==(const IdentityError&, const IdentityError&) = default;
};

class Identity {
 public:
  static Identity generate();
  static Identity from_seed(std::span<const uint8_t, 32> seed);
  // Rebuilds a keypair from `keypair`'s secret (fatal for a public-only
  // keypair), with a new cache and the given generation.
  static Identity from_keypair(const EntityKeypair& keypair, uint32_t generation);
  static Result<Identity, IdentityError> from_state(std::span<const uint8_t> state);
  IdentityState to_state() const;

  const EntityKeypair& keypair() const { return keypair_; }
  const EntityId& entity_id() const { return keypair_.entity_id(); }
  uint64_t node_id() const { return keypair_.node_id(); }
  uint64_t origin_hash() const { return keypair_.origin_hash(); }
  uint32_t issuer_generation() const { return generation_; }
  Signature sign(std::span<const uint8_t> message) const { return keypair_.sign(message); }

  // Issued with this handle's keypair and generation; returned, not installed.
  Result<PermissionToken, TokenError> issue_token(const EntityId& subject, uint32_t scope, uint64_t channel_hash,
                                                  uint64_t ttl_seconds, uint8_t delegation_depth) const;

  // The same keypair and token cache at generation `next`; a smaller value
  // is GenerationRegress, an equal one is allowed.
  Result<Identity, IdentityError> at_generation(uint32_t next) const;
  // The same keypair at the next generation; GenerationExhausted at u32 max.
  Result<Identity, IdentityError> advance_generation() const;
  // A copy of this handle with a new, empty token cache.
  Identity with_new_token_cache() const;

  void install_token(const PermissionToken& token) const { cache_->install(token); }
  std::optional<PermissionToken> lookup_token(const EntityId& subject, uint64_t channel_hash) const {
    return cache_->lookup(subject, channel_hash);
  }
  size_t token_cache_len() const { return cache_->len(); }
  const std::shared_ptr<TokenCache>& token_cache() const { return cache_; }

  // The secret never appears: "Identity { entity_id: EntityId(..), issuer_generation: N }".
  std::string debug() const;

 private:
  Identity(EntityKeypair kp, std::shared_ptr<TokenCache> cache, uint32_t generation)
      : keypair_(std::move(kp)), cache_(std::move(cache)), generation_(generation) {}

  EntityKeypair keypair_;
  std::shared_ptr<TokenCache> cache_;
  uint32_t generation_ = 0;
};

// The child's seed is BLAKE3 derive-key with the context
// "zor-mesh-sdk delegation child-seed v1" over the parent's seed followed by
// the label's UTF-8 bytes: the same parent and label always give the same
// child. Generation 0, new empty cache.
Identity derive_child_identity(const Identity& parent, std::string_view label);

}  // namespace zor::identity
