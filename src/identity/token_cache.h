// The per-identity cache of permission tokens it has been given.
//
// Tokens are filed by (subject, channel hash); a token with the wildcard bit
// is filed under channel 0. Each key holds at most 32 tokens in install
// order, and the cache at most 65536 keys: a full list or a full cache drops
// a new token silently. The cache also carries the issuer revocation floors
// (shared with whoever maintains them) and the clock-skew allowance that
// chain verification and the publish-token search apply; the cache itself
// only reads both.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "base/sharded_map.h"
#include "identity/entity.h"
#include "identity/keyed_hash.h"
#include "identity/token.h"

namespace zor::identity {

inline constexpr size_t kMaxTokensPerKey = 32;
inline constexpr size_t kMaxTokenCacheKeys = 65536;

struct TokenCacheKey {
  EntityId subject;
  uint64_t channel = 0;

  friend bool operator==(const TokenCacheKey&, const TokenCacheKey&) = default;
};
std::array<uint8_t, 40> hash_bytes(const TokenCacheKey& k);

// Issuer entity id -> minimum issuer generation still honoured (absent = 0).
using FloorMap = ShardedMap<EntityId, uint32_t, RandomKeyedHash>;

class TokenCache {
 public:
  using TokenMap = ShardedMap<TokenCacheKey, std::vector<PermissionToken>, RandomKeyedHash>;

  TokenCache();

  // Stores without checking: callers check the length and signature first.
  void install(const PermissionToken& token);
  // A copy of the first token under exactly (subject, channel_hash) that
  // verifies and is inside its window now (no skew), else the first token of
  // the list anyway (the caller must check it); none for an absent key. The
  // wildcard slot is not consulted.
  std::optional<PermissionToken> lookup(const EntityId& subject, uint64_t channel_hash) const {
    return lookup_at(unix_now_secs(), subject, channel_hash);
  }
  std::optional<PermissionToken> lookup_at(uint64_t now, const EntityId& subject, uint64_t channel_hash) const;
  // Tokens over all keys.
  size_t len() const;

  uint32_t floor_of(const EntityId& issuer) const;
  const std::shared_ptr<FloorMap>& floors() const { return floors_; }
  uint64_t clock_skew() const { return skew_.load(std::memory_order_relaxed); }
  void set_clock_skew(uint64_t secs) { skew_.store(secs, std::memory_order_relaxed); }
  bool has_wildcard() const { return has_wildcard_.load(std::memory_order_acquire); }

  // The token table, for searches that walk a key's list under its shard's
  // read lock (tokens().read(key, f)).
  const TokenMap& tokens() const { return tokens_; }

 private:
  TokenMap tokens_;
  std::shared_ptr<FloorMap> floors_;
  std::atomic<uint64_t> skew_{0};
  std::atomic<bool> has_wildcard_{false};
};

}  // namespace zor::identity
