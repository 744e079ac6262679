#include "identity/chain.h"

#include <gtest/gtest.h>

#include "test_keys.h"

namespace zor::identity {
namespace chain_test {

using namespace testing;
using K = TokenError::Kind;

constexpr uint64_t kNow = 1700000000;
constexpr uint64_t kChannel = 0xabcdef;

// root -> mid -> leaf, subscribe|delegate on kChannel, valid [kNow-10, kNow+100).
struct ChainFixture {
  EntityKeypair root = keypair_n(1);
  EntityKeypair mid = keypair_n(2);
  EntityKeypair leaf = keypair_n(3);
  std::vector<EntityId> roots{root.entity_id()};
  FloorMap floors{4};

  PermissionToken link(const EntityKeypair& issuer, const EntityId& subject, uint8_t depth,
                       uint32_t sc = scope::kSubscribe | scope::kDelegate) const {
    PermissionToken t;
    t.issuer = issuer.entity_id();
    t.subject = subject;
    t.scope = sc;
    t.channel_hash = kChannel;
    t.not_before = kNow - 10;
    t.not_after = kNow + 100;
    t.delegation_depth = depth;
    t.signature = issuer.sign(t.signing_payload());
    return t;
  }
  static void resign(PermissionToken& t, const EntityKeypair& issuer) { t.signature = issuer.sign(t.signing_payload()); }

  DelegationChain chain() const {
    return DelegationChain{{link(root, mid.entity_id(), 2), link(mid, leaf.entity_id(), 1)}};
  }
  ChainVerifyParams params() const {
    ChainVerifyParams p;
    p.required_scope = scope::kSubscribe;
    p.channel_hash = kChannel;
    p.leaf_subject = leaf.entity_id();
    p.trusted_roots = roots;
    p.floors = &floors;
    return p;
  }
};

TEST(DelegationChain, BlobRoundTripAndLengths) {
  ChainFixture f;
  for (size_t n = 1; n <= kMaxChainLinks; ++n) {
    DelegationChain c;
    for (size_t i = 0; i < n; ++i) c.links.push_back(f.link(f.root, f.mid.entity_id(), static_cast<uint8_t>(i)));
    auto blob = c.to_bytes();
    ASSERT_EQ(blob.size(), 1 + kTokenLen * n);
    EXPECT_EQ(blob[0], n);
    EXPECT_EQ(DelegationChain::from_bytes(blob).value(), c);
  }
  const auto blob = f.chain().to_bytes();
  // Link i sits at 1 + 169 i in its token wire form.
  const auto second = f.chain().links[1].to_bytes();
  EXPECT_TRUE(std::equal(second.begin(), second.end(), blob.begin() + 1 + kTokenLen));

  auto with_count = [&](uint8_t n) {
    std::vector<uint8_t> b(1 + kTokenLen * (n == 0 ? 1 : n), 0);
    b[0] = n;
    return b;
  };
  auto extra = blob;
  extra.push_back(0);
  auto short_by_one = blob;
  short_by_one.pop_back();
  const std::vector<uint8_t> bad[] = {{}, with_count(0), with_count(9), extra, short_by_one};
  for (const auto& b : bad) EXPECT_EQ(DelegationChain::from_bytes(b).error().kind, K::InvalidFormat);
}

TEST(DelegationChain, ValidChainVerifies) {
  ChainFixture f;
  EXPECT_TRUE(f.chain().verify_at(kNow, f.params()));
  // A single root-issued link is a chain too.
  DelegationChain one{{f.link(f.root, f.leaf.entity_id(), 0)}};
  EXPECT_TRUE(one.verify_at(kNow, f.params()));
}

// The error order of verification, one mutation per row.
TEST(DelegationChain, ErrorOrderTable) {
  struct Case {
    const char* name;
    std::function<void(ChainFixture&, DelegationChain&, ChainVerifyParams&, uint64_t&)> mutate;
    std::optional<K> want;
  };
  const Case cases[] = {
      {"empty chain", [](auto&, auto& c, auto&, auto&) { c.links.clear(); }, K::InvalidFormat},
      {"root not trusted",
       [](auto& f, auto&, auto&, auto&) { f.roots[0] = f.mid.entity_id(); },
       K::NotAuthorized},
      {"no trusted roots", [](auto&, auto&, auto& p, auto&) { p.trusted_roots = {}; }, K::NotAuthorized},
      {"presented by another entity", [](auto& f, auto&, auto& p, auto&) { p.leaf_subject = f.mid.entity_id(); },
       K::NotAuthorized},
      {"root check precedes signatures",
       [](auto& f, auto& c, auto& p, auto&) {
         c.links[1].signature[3] ^= 1;
         p.leaf_subject = f.root.entity_id();
       },
       K::NotAuthorized},
      {"corrupted signature", [](auto&, auto& c, auto&, auto&) { c.links[1].signature[3] ^= 1; },
       K::InvalidSignature},
      {"corrupted signature unchecked",
       [](auto&, auto& c, auto& p, auto&) {
         c.links[1].signature[3] ^= 1;
         p.check_signatures = false;
       },
       std::nullopt},
      {"not yet valid", [](auto&, auto&, auto&, auto& now) { now = kNow - 11; }, K::NotYetValid},
      {"not yet valid within skew",
       [](auto&, auto&, auto& p, auto& now) {
         now = kNow - 30;
         p.skew_secs = 30;
       },
       std::nullopt},
      {"expired", [](auto&, auto&, auto&, auto& now) { now = kNow + 100; }, K::Expired},
      {"expired within skew",
       [](auto&, auto&, auto& p, auto& now) {
         now = kNow + 120;
         p.skew_secs = 30;
       },
       std::nullopt},
      {"huge skew saturates",
       [](auto&, auto&, auto& p, auto& now) {
         now = kNow + 1000;
         p.skew_secs = UINT64_MAX;
       },
       std::nullopt},
      {"window too long",
       [](auto& f, auto& c, auto&, auto&) {
         c.links[1].not_after = c.links[1].not_before + kMaxTokenTtl + 1;
         f.resign(c.links[1], f.mid);
       },
       K::TtlTooLong},
      {"revoked by floor",
       [](auto& f, auto&, auto&, auto&) { f.floors.insert(f.mid.entity_id(), 1); },
       K::Revoked},
      {"floor equal to generation passes",
       [](auto& f, auto& c, auto&, auto&) {
         c.links[1].issuer_generation = 1;
         f.resign(c.links[1], f.mid);
         f.floors.insert(f.mid.entity_id(), 1);
       },
       std::nullopt},
      {"required scope missing",
       [](auto&, auto&, auto& p, auto&) { p.required_scope = scope::kPublish; }, K::NotAuthorized},
      {"zero required scope passes", [](auto&, auto&, auto& p, auto&) { p.required_scope = 0; }, std::nullopt},
      {"other channel", [](auto&, auto&, auto& p, auto&) { p.channel_hash = 1; }, K::NotAuthorized},
      {"wildcard links hold for any channel",
       [](auto& f, auto& c, auto& p, auto&) {
         c.links[0] = f.link(f.root, f.mid.entity_id(), 2, scope::kSubscribe | scope::kDelegate | scope::kWildcard);
         c.links[1] = f.link(f.mid, f.leaf.entity_id(), 1, scope::kSubscribe | scope::kWildcard);
         p.channel_hash = 1;
       },
       std::nullopt},
      {"broken linkage",
       [](auto& f, auto& c, auto&, auto&) {
         c.links[1] = f.link(f.root, f.leaf.entity_id(), 1);
       },
       K::NotAuthorized},
      {"first link without delegate bit",
       [](auto& f, auto& c, auto&, auto&) { c.links[0] = f.link(f.root, f.mid.entity_id(), 2, scope::kSubscribe); },
       K::DelegationNotAllowed},
      {"equal depth", [](auto& f, auto& c, auto&, auto&) { c.links[1] = f.link(f.mid, f.leaf.entity_id(), 2); },
       K::NotAuthorized},
      {"child starts before parent",
       [](auto& f, auto& c, auto&, auto&) {
         c.links[1].not_before = c.links[0].not_before - 1;
         f.resign(c.links[1], f.mid);
       },
       K::NotAuthorized},
      {"child outlives parent",
       [](auto& f, auto& c, auto&, auto&) {
         c.links[1].not_after = c.links[0].not_after + 1;
         f.resign(c.links[1], f.mid);
       },
       K::NotAuthorized},
  };
  for (const auto& c : cases) {
    ChainFixture f;
    auto chain = f.chain();
    auto p = f.params();
    uint64_t now = kNow;
    c.mutate(f, chain, p, now);
    auto r = chain.verify_at(now, p);
    if (c.want) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().kind, *c.want) << c.name;
    } else {
      EXPECT_TRUE(r) << c.name << ": " << (r ? "" : r.error().display());
    }
  }
}

TEST(DelegationChain, IssuedAndDelegatedTokensFormAChain) {
  ChainFixture f;
  auto root_token = issue_token_at(kNow, f.root, f.mid.entity_id(), scope::kSubscribe | scope::kDelegate, kChannel,
                                   3600, 1, 0)
                        .value();
  auto child = delegate_token_at(kNow + 1, root_token, f.mid, f.leaf.entity_id(), scope::kSubscribe, 0).value();
  DelegationChain chain{{root_token, child}};
  auto blob = chain.to_bytes();
  EXPECT_TRUE(DelegationChain::from_bytes(blob).value().verify_at(kNow + 2, f.params()));
}

}  // namespace chain_test
}  // namespace zor::identity
