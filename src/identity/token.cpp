#include "identity/token.h"

#include "base/duration.h"
#include "crypto/random.h"
#include "identity/layout.h"

namespace zor::identity {

namespace {

struct TokenErrorText {
  std::string_view text;
  std::string_view word;
};

constexpr TokenErrorText kTokenErrors[] = {
    {"invalid token signature", "invalid_signature"},
    {"token not yet valid", "not_yet_valid"},
    {"token expired", "expired"},
    {"delegation depth exhausted", "delegation_exhausted"},
    {"delegation not allowed by scope", "delegation_not_allowed"},
    {"not authorized", "not_authorized"},
    {"token chain link is revoked", "revoked"},
    {"invalid token format", "invalid_format"},
    {"signer keypair is public-only", "read_only"},
    {"token TTL must be > 0 seconds", "zero_ttl"},
    {"token TTL exceeds the maximum of {} seconds", "ttl_too_long"},
};

TokenError err(TokenError::Kind k) { return TokenError{k}; }

// Signs the token's payload with `signer`, which must hold its secret.
Result<PermissionToken, TokenError> sign_token(PermissionToken t, const EntityKeypair& signer) {
  auto sig = signer.try_sign(t.signing_payload());
  if (!sig) return Err(err(TokenError::Kind::ReadOnly));
  t.signature = *sig;
  return t;
}

}  // namespace

std::string TokenError::display() const {
  const auto& e = kTokenErrors[static_cast<size_t>(kind)];
  if (kind == Kind::TtlTooLong) return "token TTL exceeds the maximum of " + std::to_string(kMaxTokenTtl) + " seconds";
  return std::string(e.text);
}

std::string_view TokenError::kind_word() const { return kTokenErrors[static_cast<size_t>(kind)].word; }

uint64_t unix_now_secs() noexcept { return wall_nanos() / 1'000'000'000ull; }

Result<PermissionToken, TokenError> PermissionToken::from_bytes(std::span<const uint8_t> b) {
  if (b.size() != kTokenLen) return Err(err(TokenError::Kind::InvalidFormat));
  PermissionToken t;
  std::copy(b.begin(), b.begin() + 32, t.issuer.bytes.begin());
  std::copy(b.begin() + 32, b.begin() + 64, t.subject.bytes.begin());
  t.scope = load_le<uint32_t>(&b[64]);
  t.channel_hash = load_le<uint64_t>(&b[68]);
  t.issuer_generation = load_le<uint32_t>(&b[76]);
  t.not_before = load_le<uint64_t>(&b[80]);
  t.not_after = load_le<uint64_t>(&b[88]);
  t.delegation_depth = b[96];
  t.nonce = load_le<uint64_t>(&b[97]);
  std::copy(b.begin() + 105, b.end(), t.signature.begin());
  return t;
}

std::array<uint8_t, kTokenSignedLen> PermissionToken::signing_payload() const {
  return FixedLayout<kTokenSignedLen>()
      .bytes(issuer.bytes)
      .bytes(subject.bytes)
      .le(scope)
      .le(channel_hash)
      .le(issuer_generation)
      .le(not_before)
      .le(not_after)
      .u8(delegation_depth)
      .le(nonce)
      .done();
}

std::array<uint8_t, kTokenLen> PermissionToken::to_bytes() const {
  return FixedLayout<kTokenLen>().bytes(signing_payload()).bytes(signature).done();
}

bool PermissionToken::verify_signature() const {
  return verify_entity_signature(issuer, signing_payload(), signature).has_value();
}

Result<void, TokenError> PermissionToken::validate_at(uint64_t now) const {
  if (!verify_signature()) return Err(err(TokenError::Kind::InvalidSignature));
  if (now < not_before) return Err(err(TokenError::Kind::NotYetValid));
  if (now >= not_after) return Err(err(TokenError::Kind::Expired));
  if (window() > kMaxTokenTtl) return Err(err(TokenError::Kind::TtlTooLong));
  return {};
}

Result<PermissionToken, TokenError> issue_token(const EntityKeypair& issuer, const EntityId& subject, uint32_t scope,
                                                uint64_t channel_hash, uint64_t ttl_seconds, uint8_t delegation_depth,
                                                uint32_t issuer_generation) {
  return issue_token_at(unix_now_secs(), issuer, subject, scope, channel_hash, ttl_seconds, delegation_depth,
                        issuer_generation);
}

Result<PermissionToken, TokenError> issue_token_at(uint64_t now, const EntityKeypair& issuer, const EntityId& subject,
                                                   uint32_t scope, uint64_t channel_hash, uint64_t ttl_seconds,
                                                   uint8_t delegation_depth, uint32_t issuer_generation) {
  if (ttl_seconds == 0) return Err(err(TokenError::Kind::TtlZero));
  if (ttl_seconds > kMaxTokenTtl) return Err(err(TokenError::Kind::TtlTooLong));
  PermissionToken t;
  t.issuer = issuer.entity_id();
  t.subject = subject;
  t.scope = scope;
  t.channel_hash = channel_hash;
  t.issuer_generation = issuer_generation;
  t.not_before = now;
  t.not_after = now + ttl_seconds;
  t.delegation_depth = delegation_depth;
  // The random source ends the process when it fails: no token is issued
  // with a predictable nonce.
  t.nonce = crypto::random_u64();
  return sign_token(t, issuer);
}

Result<PermissionToken, TokenError> delegate_token(const PermissionToken& parent, const EntityKeypair& delegator,
                                                   const EntityId& new_subject, uint32_t restricted_scope,
                                                   uint32_t issuer_generation) {
  return delegate_token_at(unix_now_secs(), parent, delegator, new_subject, restricted_scope, issuer_generation);
}

Result<PermissionToken, TokenError> delegate_token_at(uint64_t now, const PermissionToken& parent,
                                                      const EntityKeypair& delegator, const EntityId& new_subject,
                                                      uint32_t restricted_scope, uint32_t issuer_generation) {
  ZOR_TRY(parent.validate_at(now));
  if (parent.delegation_depth == 0) return Err(err(TokenError::Kind::DelegationExhausted));
  if ((parent.scope & scope::kDelegate) == 0) return Err(err(TokenError::Kind::DelegationNotAllowed));
  if (delegator.entity_id() != parent.subject) return Err(err(TokenError::Kind::NotAuthorized));
  PermissionToken child;
  child.issuer = delegator.entity_id();
  child.subject = new_subject;
  child.scope = restricted_scope & parent.scope;
  child.channel_hash = parent.channel_hash;
  child.issuer_generation = issuer_generation;
  child.not_before = now;
  child.not_after = parent.not_after;
  child.delegation_depth = static_cast<uint8_t>(parent.delegation_depth - 1);
  child.nonce = crypto::random_u64();
  return sign_token(child, delegator);
}

}  // namespace zor::identity
