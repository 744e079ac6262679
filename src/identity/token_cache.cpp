#include "identity/token_cache.h"

#include <cstring>

#include "platform/cpu.h"

namespace zor::identity {

std::array<uint8_t, 40> hash_bytes(const TokenCacheKey& k) {
  std::array<uint8_t, 40> b{};
  std::copy(k.subject.bytes.begin(), k.subject.bytes.end(), b.begin());
  std::memcpy(b.data() + 32, &k.channel, 8);
  return b;
}

TokenCache::TokenCache()
    : tokens_(platform::default_shard_count()), floors_(std::make_shared<FloorMap>(platform::default_shard_count())) {}

void TokenCache::install(const PermissionToken& token) {
  TokenCacheKey key{token.subject, token.channel_hash};
  if (token.is_wildcard()) {
    key.channel = 0;
    has_wildcard_.store(true, std::memory_order_release);
  }
  const bool created = tokens_.entry(key, [&](TokenMap::Entry& e) {
    const bool fresh = !e.occupied();
    auto& list = e.or_insert_with([] { return std::vector<PermissionToken>{}; });
    for (auto& held : list) {
      if (held.scope == token.scope) {
        held = token;
        return fresh;
      }
    }
    if (list.size() < kMaxTokensPerKey) list.push_back(token);
    return fresh;
  });
  // The count is taken shard by shard after the insert, so it is approximate
  // under concurrent installs; installs into existing keys are never refused.
  if (created && tokens_.len() > kMaxTokenCacheKeys) tokens_.remove(key);
}

std::optional<PermissionToken> TokenCache::lookup_at(uint64_t now, const EntityId& subject,
                                                     uint64_t channel_hash) const {
  auto found = tokens_.read(TokenCacheKey{subject, channel_hash},
                            [&](const std::vector<PermissionToken>& list) -> std::optional<PermissionToken> {
                              for (const auto& t : list) {
                                if (t.validate_at(now)) return t;
                              }
                              if (list.empty()) return std::nullopt;
                              return list.front();
                            });
  if (!found) return std::nullopt;
  return *found;
}

size_t TokenCache::len() const {
  size_t n = 0;
  tokens_.for_each([&](const TokenCacheKey&, const std::vector<PermissionToken>& list) { n += list.size(); });
  return n;
}

uint32_t TokenCache::floor_of(const EntityId& issuer) const { return floors_->get(issuer).value_or(0); }

}  // namespace zor::identity
