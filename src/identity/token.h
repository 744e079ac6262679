// Permission tokens: a signed grant from an issuer entity to a subject
// entity on one channel (or every channel, with the wildcard bit) for a
// bounded time.
//
// Wire form, 169 bytes, integers little-endian:
//   [0..32)    issuer             [80..88)   not_before (Unix s)
//   [32..64)   subject            [88..96)   not_after (Unix s, exclusive)
//   [64..68)   scope (u32 bits)   [96]       delegation_depth
//   [68..76)   channel_hash       [97..105)  nonce
//   [76..80)   issuer_generation  [105..169) Ed25519 signature over [0..105)
// The signature covers the first 105 bytes exactly; no domain tag.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "identity/entity.h"

namespace zor::identity {

namespace scope {
inline constexpr uint32_t kPublish = 0x01;
inline constexpr uint32_t kSubscribe = 0x02;
inline constexpr uint32_t kAdmin = 0x04;
inline constexpr uint32_t kDelegate = 0x08;
inline constexpr uint32_t kWildcard = 0x10;
}  // namespace scope

// The scope words of the entry layers, in bit order: "publish", "subscribe",
// "admin", "delegate", "wildcard".
struct ScopeName {
  uint32_t bit;
  std::string_view name;
};
inline constexpr ScopeName kScopeNames[] = {
    {scope::kPublish, "publish"}, {scope::kSubscribe, "subscribe"}, {scope::kAdmin, "admin"},
    {scope::kDelegate, "delegate"}, {scope::kWildcard, "wildcard"},
};

inline constexpr uint64_t kMaxTokenTtl = 31536000;  // seconds (365 days)
inline constexpr size_t kTokenLen = 169;
inline constexpr size_t kTokenSignedLen = 105;

struct TokenError {
  enum class Kind : uint8_t {
    InvalidSignature,
    NotYetValid,
    Expired,
    DelegationExhausted,
    DelegationNotAllowed,
    NotAuthorized,
    Revoked,
    InvalidFormat,
    ReadOnly,
    TtlZero,
    TtlTooLong,
  };
  Kind kind = Kind::InvalidSignature;

  std::string display() const;
  // The entry layers' kind word: "invalid_signature", ..., "ttl_too_long".
  std::string_view kind_word() const;
  friend bool operator==(const TokenError&, const TokenError&) = default;
};

// Whole Unix seconds of the wall clock; 0 before 1970.
uint64_t unix_now_secs() noexcept;

struct PermissionToken {
  EntityId issuer;
  EntityId subject;
  uint32_t scope = 0;
  uint64_t channel_hash = 0;
  uint32_t issuer_generation = 0;
  uint64_t not_before = 0;
  uint64_t not_after = 0;
  uint8_t delegation_depth = 0;
  uint64_t nonce = 0;
  Signature signature{};

  // Any input of another length is InvalidFormat; 169 bytes always parse
  // (no field is range-checked and the signature is not checked).
  static Result<PermissionToken, TokenError> from_bytes(std::span<const uint8_t> bytes);
  std::array<uint8_t, kTokenLen> to_bytes() const;
  // The 105 signed bytes.
  std::array<uint8_t, kTokenSignedLen> signing_payload() const;

  bool has_scope(uint32_t bits) const { return (scope & bits) == bits; }
  bool is_wildcard() const { return (scope & scope::kWildcard) != 0; }
  // not_after - not_before, 0 when reversed.
  uint64_t window() const { return not_after > not_before ? not_after - not_before : 0; }

  // The issuer decodes to a curve point and the signature verifies.
  bool verify_signature() const;
  // Signature, then not yet valid, expired, window longer than the maximum.
  Result<void, TokenError> validate() const { return validate_at(unix_now_secs()); }
  Result<void, TokenError> validate_at(uint64_t now) const;
  bool is_expired() const { return is_expired_at(unix_now_secs()); }
  bool is_expired_at(uint64_t now) const { return now >= not_after; }

  friend bool operator==(const PermissionToken&, const PermissionToken&) = default;
};

// Issues a token valid from now for ttl_seconds. The scope is signed as
// given (not masked).
Result<PermissionToken, TokenError> issue_token(const EntityKeypair& issuer, const EntityId& subject, uint32_t scope,
                                                uint64_t channel_hash, uint64_t ttl_seconds, uint8_t delegation_depth,
                                                uint32_t issuer_generation);
Result<PermissionToken, TokenError> issue_token_at(uint64_t now, const EntityKeypair& issuer, const EntityId& subject,
                                                   uint32_t scope, uint64_t channel_hash, uint64_t ttl_seconds,
                                                   uint8_t delegation_depth, uint32_t issuer_generation);

// Hands a narrowed copy of `parent` on to `new_subject`. The child's scope is
// the intersection, it ends when the parent ends, and it allows one hop less.
Result<PermissionToken, TokenError> delegate_token(const PermissionToken& parent, const EntityKeypair& delegator,
                                                   const EntityId& new_subject, uint32_t restricted_scope,
                                                   uint32_t issuer_generation);
Result<PermissionToken, TokenError> delegate_token_at(uint64_t now, const PermissionToken& parent,
                                                      const EntityKeypair& delegator, const EntityId& new_subject,
                                                      uint32_t restricted_scope, uint32_t issuer_generation);

}  // namespace zor::identity
