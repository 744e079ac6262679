#include "identity/identity.h"

#include <gtest/gtest.h>

#include "test_keys.h"

namespace zor::identity {
namespace identity_test {

using namespace testing;
using IK = IdentityError::Kind;

constexpr uint64_t kNow = 1700000000;

TEST(IdentityState, GoldenLayoutAndRoundTrip) {
  auto id = Identity::from_seed(unhex_array<32>(kSeedA)).at_generation(0x01020304).value();
  auto state = id.to_state();
  EXPECT_EQ(hex_encode(state.span()), "01" + std::string(kSeedA) + "04030201");
  auto back = Identity::from_state(state.span());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->entity_id(), id.entity_id());
  EXPECT_EQ(back->node_id(), id.node_id());
  EXPECT_EQ(back->issuer_generation(), 0x01020304u);
  EXPECT_EQ(back->token_cache_len(), 0u);
  EXPECT_EQ(state.debug(), "[REDACTED]");
}

TEST(IdentityState, Refusals) {
  std::vector<uint8_t> good(kIdentityStateLen, 0);
  good[0] = 1;
  struct Case {
    std::vector<uint8_t> state;
    IK kind;
    const char* text;
  };
  auto with_version = [&](uint8_t v) {
    auto s = good;
    s[0] = v;
    return s;
  };
  const Case cases[] = {
      {std::vector<uint8_t>(36, 1), IK::BadLength, "identity state must be 37 bytes, got 36"},
      {std::vector<uint8_t>(38, 1), IK::BadLength, "identity state must be 37 bytes, got 38"},
      {with_version(2), IK::UnsupportedVersion,
       "identity state version 2 is newer than this library understands (expected 1)"},
      {with_version(0), IK::UnsupportedVersion,
       "identity state version 0 is newer than this library understands (expected 1)"},
  };
  for (const auto& c : cases) {
    auto r = Identity::from_state(c.state);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().kind, c.kind);
    EXPECT_EQ(r.error().display(), c.text);
  }
  EXPECT_EQ(IdentityError{IK::BadLength}.kind_word(), "invalid_state_length");
  EXPECT_EQ(IdentityError{IK::UnsupportedVersion}.kind_word(), "unsupported_state_version");
  EXPECT_EQ(IdentityError{IK::GenerationRegress}.kind_word(), "generation_went_backwards");
  EXPECT_EQ(IdentityError{IK::GenerationExhausted}.kind_word(), "generation_exhausted");
  EXPECT_EQ(IdentityError{IK::GenerationExhausted}.display(),
            "issuer generation is exhausted at u32::MAX; rotate the identity key instead");
}

TEST(Identity, AtGeneration) {
  auto id = Identity::from_seed(unhex_array<32>(kSeedA)).at_generation(5).value();
  EXPECT_TRUE(id.at_generation(5));
  auto r = id.at_generation(4);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, IK::GenerationRegress);
  EXPECT_EQ(r.error().display(), "issuer generation may only move forward: at 5, asked for 4");

  auto next = id.at_generation(6).value();
  EXPECT_EQ(next.token_cache(), id.token_cache());  // shared cache
  EXPECT_NE(next.with_new_token_cache().token_cache(), id.token_cache());
  auto top = id.at_generation(UINT32_MAX).value();
  EXPECT_EQ(top.advance_generation().error().kind, IK::GenerationExhausted);
  EXPECT_EQ(id.advance_generation().value().issuer_generation(), 6u);
}

TEST(Identity, IssuesWithItsGeneration) {
  auto id = Identity::from_seed(unhex_array<32>(kSeedA)).at_generation(3).value();
  auto t = id.issue_token(keypair_b().entity_id(), scope::kPublish, 9, 60, 0).value();
  EXPECT_EQ(t.issuer, id.entity_id());
  EXPECT_EQ(t.issuer_generation, 3u);
  EXPECT_EQ(id.token_cache_len(), 0u);  // returned, not installed
}

TEST(Identity, FromKeypairRebuildsTheSecret) {
  auto kp = keypair_a();
  auto id = Identity::from_keypair(kp, 11);
  EXPECT_EQ(id.entity_id(), kp.entity_id());
  EXPECT_FALSE(id.keypair().same_instance(kp));
  EXPECT_EQ(id.issuer_generation(), 11u);
  EXPECT_EQ(id.debug().find(std::string(kSeedA).substr(0, 12)), std::string::npos);
}

TEST(Identity, ChildIdentityGolden) {
  // BLAKE3 derive-key, context "zor-mesh-sdk delegation child-seed v1", over
  // the parent seed followed by "agent-1" (checked with b3sum --derive-key).
  auto parent = Identity::from_seed(unhex_array<32>(kSeedA));
  auto child = derive_child_identity(parent, "agent-1");
  EXPECT_EQ(hex_encode(child.to_state().span()).substr(2, 64),
            "cc92c86581e7732e4afcc867a497a5e4a46526b403a5b57d1c7cd57f3f077ee0");
  EXPECT_EQ(derive_child_identity(parent, "agent-1").entity_id(), child.entity_id());
  EXPECT_NE(derive_child_identity(parent, "agent-2").entity_id(), child.entity_id());
  EXPECT_EQ(child.issuer_generation(), 0u);
  EXPECT_NE(child.token_cache(), parent.token_cache());
}

PermissionToken token_for(const EntityKeypair& issuer, const EntityId& subject, uint32_t sc, uint64_t channel,
                          uint64_t now = kNow) {
  return issue_token_at(now, issuer, subject, sc, channel, 600, 0, 0).value();
}

TEST(TokenCache, InstallReplacesSameScopeAndCapsPerKey) {
  TokenCache cache;
  auto issuer = keypair_a();
  auto subject = keypair_b().entity_id();
  auto t1 = token_for(issuer, subject, scope::kPublish, 7);
  auto t2 = token_for(issuer, subject, scope::kPublish, 7);
  cache.install(t1);
  cache.install(t2);
  EXPECT_EQ(cache.len(), 1u);
  EXPECT_EQ(cache.lookup_at(kNow, subject, 7)->nonce, t2.nonce);

  for (uint32_t s = 2; s <= 40; ++s) cache.install(token_for(issuer, subject, s << 8 | scope::kPublish, 7));
  EXPECT_EQ(cache.len(), kMaxTokensPerKey);
  // Replacement still works on a full list.
  auto t3 = token_for(issuer, subject, scope::kPublish, 7);
  cache.install(t3);
  EXPECT_EQ(cache.len(), kMaxTokensPerKey);
  EXPECT_EQ(cache.lookup_at(kNow, subject, 7)->nonce, t3.nonce);
}

TEST(TokenCache, WildcardIsFiledUnderChannelZero) {
  TokenCache cache;
  auto subject = keypair_b().entity_id();
  EXPECT_FALSE(cache.has_wildcard());
  cache.install(token_for(keypair_a(), subject, scope::kPublish | scope::kWildcard, 1234));
  EXPECT_TRUE(cache.has_wildcard());
  EXPECT_FALSE(cache.lookup_at(kNow, subject, 1234));
  EXPECT_TRUE(cache.lookup_at(kNow, subject, 0));
}

TEST(TokenCache, LookupPrefersAValidTokenButFallsBackToTheFirst) {
  TokenCache cache;
  auto issuer = keypair_a();
  auto subject = keypair_b().entity_id();
  auto old = token_for(issuer, subject, scope::kPublish, 7, kNow - 1000);  // expired at kNow
  cache.install(old);
  EXPECT_EQ(cache.lookup_at(kNow, subject, 7)->nonce, old.nonce);  // the only one: returned anyway
  auto fresh = token_for(issuer, subject, scope::kSubscribe, 7);
  cache.install(fresh);
  EXPECT_EQ(cache.lookup_at(kNow, subject, 7)->nonce, fresh.nonce);
  EXPECT_FALSE(cache.lookup_at(kNow, subject, 8));
}

TEST(TokenCache, KeyLimitDropsNewKeysOnly) {
  TokenCache cache;
  auto issuer = keypair_a();
  auto subject = keypair_b().entity_id();
  auto base = token_for(issuer, subject, scope::kPublish, 0);
  for (uint64_t ch = 1; ch <= kMaxTokenCacheKeys; ++ch) {
    auto t = base;
    t.channel_hash = ch;
    cache.install(t);
  }
  EXPECT_EQ(cache.len(), kMaxTokenCacheKeys);
  auto extra = base;
  extra.channel_hash = kMaxTokenCacheKeys + 1;
  cache.install(extra);
  EXPECT_EQ(cache.len(), kMaxTokenCacheKeys);
  EXPECT_FALSE(cache.lookup_at(kNow, subject, kMaxTokenCacheKeys + 1));
  // An existing key still takes a new scope.
  auto more = base;
  more.channel_hash = 1;
  more.scope = scope::kSubscribe;
  cache.install(more);
  EXPECT_EQ(cache.len(), kMaxTokenCacheKeys + 1);
}

TEST(TokenCache, FloorsAreShared) {
  TokenCache cache;
  auto issuer = keypair_a().entity_id();
  EXPECT_EQ(cache.floor_of(issuer), 0u);
  cache.floors()->insert(issuer, 4);
  EXPECT_EQ(cache.floor_of(issuer), 4u);
}

}  // namespace identity_test
}  // namespace zor::identity
