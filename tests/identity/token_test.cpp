#include "identity/token.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "identity/token_json.h"
#include "test_keys.h"

namespace zor::identity {
namespace token_test {

using namespace testing;
using K = TokenError::Kind;

constexpr uint64_t kNow = 1700000000;

// The RFC 8032 test-1 key grants the test-2 key publish|subscribe|delegate on
// channel 0x1122334455667788, generation 7, for one hour from kNow, depth 2,
// nonce 0x0102030405060708.
PermissionToken golden_token() {
  PermissionToken t;
  t.issuer = keypair_a().entity_id();
  t.subject = keypair_b().entity_id();
  t.scope = 0x0b;
  t.channel_hash = 0x1122334455667788ull;
  t.issuer_generation = 7;
  t.not_before = kNow;
  t.not_after = kNow + 3600;
  t.delegation_depth = 2;
  t.nonce = 0x0102030405060708ull;
  t.signature = keypair_a().sign(t.signing_payload());
  return t;
}

constexpr std::string_view kGoldenToken =
    "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a"  // issuer
    "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c"  // subject
    "0b000000"                                                          // scope
    "8877665544332211"                                                  // channel hash
    "07000000"                                                          // issuer generation
    "00f1536500000000"                                                  // not_before
    "10ff536500000000"                                                  // not_after
    "02"                                                                // depth
    "0807060504030201"                                                  // nonce
    "9bab9fce32c8d1820ce9afdca21fd095adc6cba2943fb4bfd7545f5b623056ae"
    "d9528be639d2e4e12e0fa9c009e4df8ed0ff030760b7fb98546378a73f8c060e";

// Signs a token with arbitrary fields, as a stored or foreign token would be.
PermissionToken signed_token(const EntityKeypair& issuer, PermissionToken t) {
  t.issuer = issuer.entity_id();
  t.signature = issuer.sign(t.signing_payload());
  return t;
}

TEST(PermissionToken, GoldenWireForm) {
  const auto t = golden_token();
  EXPECT_EQ(hex_encode(t.to_bytes()), kGoldenToken);
  auto parsed = PermissionToken::from_bytes(unhex(kGoldenToken));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(*parsed, t);
  EXPECT_TRUE(parsed->verify_signature());
  EXPECT_TRUE(parsed->validate_at(kNow));
}

TEST(PermissionToken, EveryPayloadByteIsSigned) {
  const auto bytes = golden_token().to_bytes();
  for (size_t i = 0; i < kTokenLen; ++i) {
    auto copy = bytes;
    copy[i] ^= 0x01;
    auto t = PermissionToken::from_bytes(copy).value();
    EXPECT_FALSE(t.verify_signature()) << "byte " << i;
  }
}

TEST(PermissionToken, OnlyExactly169BytesParse) {
  const auto bytes = golden_token().to_bytes();
  std::vector<uint8_t> v(bytes.begin(), bytes.end());
  v.pop_back();
  EXPECT_EQ(PermissionToken::from_bytes(v).error().kind, K::InvalidFormat);
  v.push_back(0);
  v.push_back(0);
  EXPECT_EQ(PermissionToken::from_bytes(v).error().kind, K::InvalidFormat);
  EXPECT_EQ(PermissionToken::from_bytes({}).error().kind, K::InvalidFormat);
  // Nothing is range-checked: any 169 bytes parse.
  std::vector<uint8_t> ff(kTokenLen, 0xff);
  EXPECT_TRUE(PermissionToken::from_bytes(ff));
}

TEST(TokenError, TextsAndKindWords) {
  struct Case {
    K kind;
    const char* text;
    const char* word;
  };
  const Case cases[] = {
      {K::InvalidSignature, "invalid token signature", "invalid_signature"},
      {K::NotYetValid, "token not yet valid", "not_yet_valid"},
      {K::Expired, "token expired", "expired"},
      {K::DelegationExhausted, "delegation depth exhausted", "delegation_exhausted"},
      {K::DelegationNotAllowed, "delegation not allowed by scope", "delegation_not_allowed"},
      {K::NotAuthorized, "not authorized", "not_authorized"},
      {K::Revoked, "token chain link is revoked", "revoked"},
      {K::InvalidFormat, "invalid token format", "invalid_format"},
      {K::ReadOnly, "signer keypair is public-only", "read_only"},
      {K::TtlZero, "token TTL must be > 0 seconds", "zero_ttl"},
      {K::TtlTooLong, "token TTL exceeds the maximum of 31536000 seconds", "ttl_too_long"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TokenError{c.kind}.display(), c.text);
    EXPECT_EQ(TokenError{c.kind}.kind_word(), c.word);
    EXPECT_EQ(static_cast<int>(c.kind), &c - cases);
  }
}

TEST(IssueToken, TtlBounds) {
  auto a = keypair_a();
  auto subject = keypair_b().entity_id();
  EXPECT_EQ(issue_token_at(kNow, a, subject, 1, 5, 0, 0, 0).error().kind, K::TtlZero);
  EXPECT_EQ(issue_token_at(kNow, a, subject, 1, 5, kMaxTokenTtl + 1, 0, 0).error().kind, K::TtlTooLong);
  auto t = issue_token_at(kNow, a, subject, 1, 5, kMaxTokenTtl, 0, 0);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->not_before, kNow);
  EXPECT_EQ(t->not_after, kNow + kMaxTokenTtl);
  EXPECT_TRUE(t->validate_at(kNow));
  // TTL is checked before the keypair: a public-only issuer still gets TtlZero.
  auto pub = EntityKeypair::public_only(a.entity_id());
  EXPECT_EQ(issue_token_at(kNow, pub, subject, 1, 5, 0, 0, 0).error().kind, K::TtlZero);
  EXPECT_EQ(issue_token_at(kNow, pub, subject, 1, 5, 10, 0, 0).error().kind, K::ReadOnly);
}

TEST(IssueToken, FieldsSignedAsGivenWithFreshNonces) {
  auto a = keypair_a();
  auto t1 = issue_token(a, keypair_b().entity_id(), 0xdeadbeef, 42, 60, 3, 9).value();
  auto t2 = issue_token(a, keypair_b().entity_id(), 0xdeadbeef, 42, 60, 3, 9).value();
  EXPECT_EQ(t1.scope, 0xdeadbeefu);  // not masked
  EXPECT_EQ(t1.issuer_generation, 9u);
  EXPECT_EQ(t1.delegation_depth, 3);
  EXPECT_NE(t1.nonce, t2.nonce);
  EXPECT_TRUE(t1.validate());
}

TEST(ValidateToken, OrderOfChecks) {
  auto a = keypair_a();
  PermissionToken base;
  base.not_before = kNow;
  base.not_after = kNow + 10;
  struct Case {
    const char* name;
    uint64_t now;
    uint64_t not_before;
    uint64_t not_after;
    bool corrupt;
    std::optional<K> want;
  };
  const Case cases[] = {
      {"valid", kNow, kNow, kNow + 10, false, std::nullopt},
      {"bad signature wins over expiry", kNow + 100, kNow, kNow + 10, true, K::InvalidSignature},
      {"not yet valid", kNow - 1, kNow, kNow + 10, false, K::NotYetValid},
      {"expired at not_after", kNow + 10, kNow, kNow + 10, false, K::Expired},
      {"window too long", kNow, kNow, kNow + kMaxTokenTtl + 1, false, K::TtlTooLong},
      {"window exactly the maximum", kNow, kNow, kNow + kMaxTokenTtl, false, std::nullopt},
      {"reversed window is expired", kNow + 6, kNow + 5, kNow, false, K::Expired},
  };
  for (const auto& c : cases) {
    PermissionToken t = base;
    t.not_before = c.not_before;
    t.not_after = c.not_after;
    t = signed_token(a, t);
    if (c.corrupt) t.signature[0] ^= 1;
    auto r = t.validate_at(c.now);
    if (c.want) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().kind, *c.want) << c.name;
    } else {
      EXPECT_TRUE(r) << c.name;
    }
  }
  PermissionToken t = signed_token(a, base);
  EXPECT_TRUE(t.is_expired_at(kNow + 10));
  EXPECT_FALSE(t.is_expired_at(kNow + 9));
}

TEST(DelegateToken, NarrowsAndKeepsTheParentEnd) {
  auto root = keypair_a();
  auto mid = keypair_b();
  auto leaf = keypair_n(3).entity_id();
  auto parent = issue_token_at(kNow, root, mid.entity_id(),
                               scope::kPublish | scope::kSubscribe | scope::kDelegate, 77, 600, 1, 0)
                    .value();
  auto child = delegate_token_at(kNow + 100, parent, mid, leaf, 0xff, 4);
  ASSERT_TRUE(child);
  EXPECT_EQ(child->issuer, mid.entity_id());
  EXPECT_EQ(child->subject, leaf);
  EXPECT_EQ(child->scope, parent.scope);  // a wider request yields the intersection
  EXPECT_EQ(child->channel_hash, 77u);
  EXPECT_EQ(child->not_before, kNow + 100);
  EXPECT_EQ(child->not_after, parent.not_after);
  EXPECT_EQ(child->delegation_depth, 0);
  EXPECT_EQ(child->issuer_generation, 4u);
  EXPECT_TRUE(child->validate_at(kNow + 100));

  // Depth 0 is exhausted even with the delegate bit.
  EXPECT_EQ(delegate_token_at(kNow + 100, *child, keypair_n(3), mid.entity_id(), 1, 0).error().kind,
            K::DelegationExhausted);
}

TEST(DelegateToken, ErrorOrder) {
  auto root = keypair_a();
  auto mid = keypair_b();
  auto other = keypair_n(9);
  auto make = [&](uint32_t sc, uint8_t depth) {
    return issue_token_at(kNow, root, mid.entity_id(), sc, 1, 60, depth, 0).value();
  };
  struct Case {
    const char* name;
    PermissionToken parent;
    EntityKeypair delegator;
    uint64_t now;
    K want;
  };
  auto tampered = make(scope::kDelegate, 1);
  tampered.channel_hash ^= 1;
  const Case cases[] = {
      {"parent invalid", tampered, mid, kNow, K::InvalidSignature},
      {"parent expired", make(scope::kDelegate, 1), mid, kNow + 60, K::Expired},
      {"depth before scope", make(0, 0), mid, kNow, K::DelegationExhausted},
      {"no delegate bit", make(scope::kPublish, 1), mid, kNow, K::DelegationNotAllowed},
      {"delegator is not the subject", make(scope::kDelegate, 1), other, kNow, K::NotAuthorized},
      {"public-only delegator", make(scope::kDelegate, 1), EntityKeypair::public_only(mid.entity_id()), kNow,
       K::ReadOnly},
  };
  for (const auto& c : cases) {
    auto r = delegate_token_at(c.now, c.parent, c.delegator, other.entity_id(), 0xff, 0);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind, c.want) << c.name;
  }
}

TEST(PermissionToken, JsonForm) {
  const auto j = token_to_json(golden_token());
  EXPECT_EQ(j.dump(),
            "{\"issuer_hex\":\"" + std::string(kPublicA) + "\",\"subject_hex\":\"" + std::string(kPublicB) +
                "\",\"scope\":[\"publish\",\"subscribe\",\"delegate\"],\"channel_hash\":1234605616436508552,"
                "\"not_before\":1700000000,\"not_after\":1700003600,\"delegation_depth\":2,"
                "\"issuer_generation\":7,\"nonce\":72623859790382856,\"signature_hex\":\"" +
                std::string(kGoldenToken.substr(2 * kTokenSignedLen)) + "\"}");
  EXPECT_EQ(scope_bit("wildcard"), scope::kWildcard);
  EXPECT_FALSE(scope_bit("Publish"));
  EXPECT_EQ(scope_words(0xffffffe0u).size(), 0u);
}

}  // namespace token_test
}  // namespace zor::identity
