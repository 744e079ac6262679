#include "identity/identity.h"

#include <vector>

#include "crypto/blake3.h"
#include "identity/layout.h"

namespace zor::identity {

namespace {

constexpr std::string_view kChildSeedContext = "zor-mesh-sdk delegation child-seed v1";

constexpr std::string_view kIdentityErrorWords[] = {
    "invalid_state_length",
    "unsupported_state_version",
    "generation_went_backwards",
    "generation_exhausted",
};

}  // namespace

std::string IdentityError::display() const {
  switch (kind) {
    case Kind::BadLength:
      return "identity state must be " + std::to_string(kIdentityStateLen) + " bytes, got " + std::to_string(got);
    case Kind::UnsupportedVersion:
      return "identity state version " + std::to_string(version) +
             " is newer than this library understands (expected " + std::to_string(kIdentityStateVersion) + ")";
    case Kind::GenerationRegress:
      return "issuer generation may only move forward: at " + std::to_string(at) + ", asked for " +
             std::to_string(asked);
    case Kind::GenerationExhausted:
      return "issuer generation is exhausted at u32::MAX; rotate the identity key instead";
  }
  return {};
}

std::string_view IdentityError::kind_word() const { return kIdentityErrorWords[static_cast<size_t>(kind)]; }

Identity Identity::generate() { return Identity(EntityKeypair::generate(), std::make_shared<TokenCache>(), 0); }

Identity Identity::from_seed(std::span<const uint8_t, 32> seed) {
  return Identity(EntityKeypair::from_seed(seed), std::make_shared<TokenCache>(), 0);
}

Identity Identity::from_keypair(const EntityKeypair& keypair, uint32_t generation) {
  const Seed seed = keypair.secret_bytes();
  return Identity(EntityKeypair::from_seed(seed.span()), std::make_shared<TokenCache>(), generation);
}

Result<Identity, IdentityError> Identity::from_state(std::span<const uint8_t> state) {
  if (state.size() != kIdentityStateLen) {
    IdentityError e{IdentityError::Kind::BadLength};
    e.got = state.size();
    return Err(e);
  }
  if (state[0] != kIdentityStateVersion) {
    IdentityError e{IdentityError::Kind::UnsupportedVersion};
    e.version = state[0];
    return Err(e);
  }
  const uint32_t generation = load_le<uint32_t>(&state[33]);
  return Identity(EntityKeypair::from_seed(state.subspan<1, 32>()), std::make_shared<TokenCache>(), generation);
}

IdentityState Identity::to_state() const {
  IdentityState out;
  const Seed seed = keypair_.secret_bytes();
  out.data()[0] = kIdentityStateVersion;
  std::copy(seed.data(), seed.data() + 32, out.data() + 1);
  store_le(out.data() + 33, generation_);
  return out;
}

Result<PermissionToken, TokenError> Identity::issue_token(const EntityId& subject, uint32_t scope,
                                                          uint64_t channel_hash, uint64_t ttl_seconds,
                                                          uint8_t delegation_depth) const {
  return identity::issue_token(keypair_, subject, scope, channel_hash, ttl_seconds, delegation_depth, generation_);
}

Result<Identity, IdentityError> Identity::at_generation(uint32_t next) const {
  if (next < generation_) {
    IdentityError e{IdentityError::Kind::GenerationRegress};
    e.at = generation_;
    e.asked = next;
    return Err(e);
  }
  return Identity(keypair_, cache_, next);
}

Result<Identity, IdentityError> Identity::advance_generation() const {
  if (generation_ == UINT32_MAX) return Err(IdentityError{IdentityError::Kind::GenerationExhausted});
  return Identity(keypair_, cache_, generation_ + 1);
}

Identity Identity::with_new_token_cache() const {
  return Identity(keypair_, std::make_shared<TokenCache>(), generation_);
}

std::string Identity::debug() const {
  return "Identity { entity_id: " + entity_id().debug() + ", issuer_generation: " + std::to_string(generation_) + " }";
}

Identity derive_child_identity(const Identity& parent, std::string_view label) {
  const Seed parent_seed = parent.keypair().secret_bytes();
  // The key material holds the parent's secret: keep it in storage that is
  // wiped before it is released.
  std::vector<uint8_t> material(32 + label.size());
  std::copy(parent_seed.data(), parent_seed.data() + 32, material.begin());
  std::copy(label.begin(), label.end(), material.begin() + 32);
  const crypto::Key32 child_seed = crypto::blake3_derive_key(kChildSeedContext, material);
  crypto::wipe(material.data(), material.size());
  return Identity::from_seed(child_seed.span());
}

}  // namespace zor::identity
