#include "channel/guard.h"

#include <gtest/gtest.h>

#include "base/hash.h"
#include "identity/token.h"

namespace zor::channel {
namespace guard_test {

using identity::EntityId;
using identity::EntityKeypair;

ChannelKey key(std::string_view name) { return ChannelKey(ChannelName::make(name).value()); }

// Subnet ids by levels, first level first: sub(10, 1) is 10.1.
constexpr uint32_t sub(uint32_t a, uint32_t b = 0, uint32_t c = 0, uint32_t d = 0) {
  return a << 24 | b << 16 | c << 8 | d;
}

TEST(AuthGuard, AuthorizeRevokeAndReadmit) {
  AuthGuard guard;
  const auto n = ChannelName::make("jobs").value();
  const ChannelKey k(n);
  EXPECT_FALSE(guard.check(7, n, k.channel_hash()));
  guard.authorize(7, n);
  EXPECT_TRUE(guard.is_authorized(AuthSubject::node(7), n));
  EXPECT_FALSE(guard.is_authorized(AuthSubject{1, 7}, n));  // both words compared
  EXPECT_TRUE(guard.check(7, n, k.channel_hash()));

  guard.revoke(7, n);
  EXPECT_EQ(guard.revocations(), 1u);
  EXPECT_TRUE(guard.bloom_may_contain(7, k.channel_hash()));  // bits stay set
  EXPECT_FALSE(guard.indexed_by_hash(7, k.channel_hash()));
  EXPECT_FALSE(guard.is_authorized(AuthSubject::node(7), n));
  EXPECT_FALSE(guard.check(7, n, k.channel_hash()));
  guard.revoke(8, n);  // counts even when nothing was there
  EXPECT_EQ(guard.revocations(), 2u);

  guard.authorize(7, n);
  EXPECT_TRUE(guard.check(7, n, k.channel_hash()));
}

TEST(AuthGuard, BloomPositionsFollowTheLayout) {
  // h = XXH3-64 of node LE || hash LE || 0x01; p1 = h & 0x7fff, p2 = (h >> 15) & 0x7fff.
  const uint8_t bytes[17] = {1, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 1};
  const uint64_t h = zor::xxh3_64(std::span<const uint8_t>(bytes));
  EXPECT_EQ(AuthGuard::bloom_positions(1, 2), (std::array<uint64_t, 2>{h & 0x7fff, (h >> 15) & 0x7fff}));
}

TEST(AuthGuard, CheckRepairsAMissingHashIndex) {
  AuthGuard guard;
  const auto n = ChannelName::make("jobs").value();
  const ChannelKey k(n);
  guard.authorize(7, n);
  guard.forget_hash_index(7, k.channel_hash());
  ASSERT_FALSE(guard.indexed_by_hash(7, k.channel_hash()));
  EXPECT_TRUE(guard.check(7, n, k.channel_hash()));
  EXPECT_TRUE(guard.indexed_by_hash(7, k.channel_hash()));
}

TEST(Subnets, DepthMaskAndContainment) {
  EXPECT_EQ(subnet_depth_mask(sub(10)), 0xFF000000u);
  EXPECT_EQ(subnet_depth_mask(sub(10, 1)), 0xFFFF0000u);
  EXPECT_EQ(subnet_depth_mask(sub(10, 1, 2)), 0xFFFFFF00u);
  EXPECT_EQ(subnet_depth_mask(sub(10, 1, 2, 3)), 0xFFFFFFFFu);
  EXPECT_TRUE(subnet_contains(sub(10), sub(10, 3, 4)));
  EXPECT_FALSE(subnet_contains(sub(10, 1), sub(10)));
  EXPECT_EQ(parse_visibility("parent-visible"), ChannelVisibility::ParentVisible);
  EXPECT_EQ(visibility_name(ChannelVisibility::SubnetLocal), "subnet-local");
  EXPECT_FALSE(parse_visibility("public"));
}

// A node's channel access state, built the way a mesh node holds it.
struct NodeState {
  AuthGuard guard;
  SubscriberRoster roster;
  SubscriberChains chains{4};
  PeerSubnets peer_subnets{4};
  PeerEntityIds peer_entity_ids{4};
  SubnetVisibilityState visibility;
  std::shared_ptr<identity::TokenCache> token_cache = std::make_shared<identity::TokenCache>();

  ChannelKey channel = key("metrics");
  ChannelName channel_name() const { return ChannelName::of_key(channel); }
  std::vector<EntityId> roots;
  std::vector<uint32_t> exports;

  PublishContext context(ChannelVisibility v, uint32_t own_subnet, bool with_exports = true) {
    PublishContext c;
    c.channel = &channel;
    c.visibility = v;
    c.export_list = with_exports ? &exports : nullptr;
    c.own_subnet = own_subnet;
    c.peer_subnets = &peer_subnets;
    c.subnet_visibility = &visibility;
    c.peer_entity_ids = &peer_entity_ids;
    c.token_cache = token_cache.get();
    c.subscriber_chains = &chains;
    c.roster = &roster;
    return c;
  }
  void admit(uint64_t peer) {
    guard.authorize(peer, channel_name());
    roster.add(channel, peer);
  }
};

TEST(AdmitForPublish, VisibilityTable) {
  constexpr uint64_t kUnknown = 999;
  struct Case {
    const char* name;
    ChannelVisibility v;
    uint32_t own;
    std::optional<uint32_t> peer;  // none: unknown subnet
    std::vector<uint32_t> exports;
    bool with_exports;
    bool want;
  };
  using V = ChannelVisibility;
  const Case cases[] = {
      {"global, unknown peer", V::Global, sub(10, 1), std::nullopt, {}, false, true},
      {"parent-visible from 10", V::ParentVisible, sub(10, 1), sub(10), {}, false, true},
      {"parent-visible from 10.1", V::ParentVisible, sub(10, 1), sub(10, 1), {}, false, true},
      {"parent-visible from root", V::ParentVisible, sub(10, 1), 0u, {}, false, true},
      {"parent-visible from 10.1.2", V::ParentVisible, sub(10, 1), sub(10, 1, 2), {}, false, false},
      {"parent-visible from 11", V::ParentVisible, sub(10, 1), sub(11), {}, false, false},
      {"parent-visible unknown, own set", V::ParentVisible, sub(10, 1), std::nullopt, {}, false, false},
      {"parent-visible unknown, own root", V::ParentVisible, 0, std::nullopt, {}, false, true},
      {"subnet-local unknown, own root", V::SubnetLocal, 0, std::nullopt, {}, false, true},
      {"subnet-local in 10, own root", V::SubnetLocal, 0, sub(10), {}, false, false},
      {"subnet-local same subnet", V::SubnetLocal, sub(10, 1), sub(10, 1), {}, false, true},
      {"exported [10] to 10.3.4", V::Exported, sub(12), sub(10, 3, 4), {sub(10)}, true, true},
      {"exported [10] to 11", V::Exported, sub(12), sub(11), {sub(10)}, true, false},
      {"exported [10] to unknown", V::Exported, 0, std::nullopt, {sub(10)}, true, false},
      {"exported without a list", V::Exported, 0, sub(10), {}, false, false},
      {"exported [0] to any known", V::Exported, sub(12), sub(77, 1), {0}, true, true},
  };
  for (const auto& c : cases) {
    NodeState node;
    const uint64_t peer = c.peer ? 5 : kUnknown;
    if (c.peer) node.peer_subnets.insert(peer, *c.peer);
    node.exports = c.exports;
    node.admit(peer);
    EXPECT_EQ(node.guard.admit_for_publish(node.context(c.v, c.own, c.with_exports), peer), c.want) << c.name;
    EXPECT_EQ(node.visibility.visibility_passed.load(), c.want ? 1u : 0u) << c.name;
    EXPECT_EQ(node.visibility.visibility_denied.load(), c.want ? 0u : 1u) << c.name;
  }
}

TEST(AdmitForPublish, NeverAuthorisedTargetIsDroppedSilently) {
  NodeState node;
  node.roster.add(node.channel, 5);
  auto ctx = node.context(ChannelVisibility::Global, 0);
  ctx.enforces_tokens = true;
  EXPECT_FALSE(node.guard.admit_for_publish(ctx, 5));
  EXPECT_EQ(node.guard.revocations(), 0u);  // no eviction
  EXPECT_EQ(node.roster.publish_targets(node.channel), std::vector<uint64_t>{5});
  EXPECT_EQ(node.visibility.visibility_passed.load(), 1u);
  EXPECT_EQ(node.visibility.visibility_denied.load(), 0u);
}

// A root grants the subscriber a subscribe token on the channel, valid from
// `from` to `to` (Unix seconds), as the subscriber presented it.
struct TokenSetup {
  EntityKeypair root = EntityKeypair::from_seed(std::array<uint8_t, 32>{1});
  EntityKeypair subscriber = EntityKeypair::from_seed(std::array<uint8_t, 32>{2});

  identity::DelegationChain chain(uint64_t channel_hash, uint64_t from, uint64_t to) const {
    identity::PermissionToken t;
    t.issuer = root.entity_id();
    t.subject = subscriber.entity_id();
    t.scope = identity::scope::kSubscribe;
    t.channel_hash = channel_hash;
    t.not_before = from;
    t.not_after = to;
    t.signature = root.sign(t.signing_payload());
    return identity::DelegationChain{{t}};
  }
};

TEST(AdmitForPublish, TokenChannelKeepsAVerifiedSubscriber) {
  NodeState node;
  TokenSetup s;
  const uint64_t now = identity::unix_now_secs();
  const uint64_t peer = s.subscriber.node_id();
  node.roots = {s.root.entity_id()};
  node.peer_entity_ids.insert(peer, s.subscriber.entity_id());
  node.chains.insert(PeerChannel{peer, node.channel.channel_hash()},
                     SubscriberChain(s.chain(node.channel.channel_hash(), now - 60, now + 3600), node.channel.channel_hash()));
  node.admit(peer);
  auto ctx = node.context(ChannelVisibility::Global, 0);
  ctx.enforces_tokens = true;
  ctx.token_roots = node.roots;

  EXPECT_TRUE(node.guard.admit_for_publish(ctx, peer));
  EXPECT_TRUE(*node.chains.read(PeerChannel{peer, node.channel.channel_hash()},
                                [](const SubscriberChain& c) { return c.verified_once.load(); }));
  // Once verified, later publishes skip the signatures: a corrupted signature
  // is no longer looked at, while the window still is.
  node.chains.write(PeerChannel{peer, node.channel.channel_hash()},
                    [](SubscriberChain& c) { c.chain.links[0].signature[0] ^= 1; });
  EXPECT_TRUE(node.guard.admit_for_publish(ctx, peer));
}

TEST(AdmitForPublish, UnverifiableChainsEvict) {
  struct Case {
    const char* name;
    std::function<void(NodeState&, TokenSetup&, PublishContext&, uint64_t)> setup;
  };
  const Case cases[] = {
      {"chain expired beyond the skew",
       [](NodeState& n, TokenSetup& s, PublishContext&, uint64_t now) {
         n.token_cache->set_clock_skew(30);
         n.chains.insert(PeerChannel{s.subscriber.node_id(), n.channel.channel_hash()},
                         SubscriberChain(s.chain(n.channel.channel_hash(), now - 3600, now - 31), n.channel.channel_hash()));
       }},
      {"no token cache",
       [](NodeState& n, TokenSetup& s, PublishContext& ctx, uint64_t now) {
         n.chains.insert(PeerChannel{s.subscriber.node_id(), n.channel.channel_hash()},
                         SubscriberChain(s.chain(n.channel.channel_hash(), now - 60, now + 60), n.channel.channel_hash()));
         ctx.token_cache = nullptr;
       }},
      {"no stored chain", [](NodeState&, TokenSetup&, PublishContext&, uint64_t) {}},
      {"require_token without roots",
       [](NodeState& n, TokenSetup& s, PublishContext& ctx, uint64_t now) {
         n.chains.insert(PeerChannel{s.subscriber.node_id(), n.channel.channel_hash()},
                         SubscriberChain(s.chain(n.channel.channel_hash(), now - 60, now + 60), n.channel.channel_hash()));
         ctx.token_roots = {};
       }},
      {"issuer floor raised",
       [](NodeState& n, TokenSetup& s, PublishContext&, uint64_t now) {
         n.chains.insert(PeerChannel{s.subscriber.node_id(), n.channel.channel_hash()},
                         SubscriberChain(s.chain(n.channel.channel_hash(), now - 60, now + 60), n.channel.channel_hash()));
         n.token_cache->floors()->insert(s.root.entity_id(), 1);
       }},
      {"unknown entity id",
       [](NodeState& n, TokenSetup& s, PublishContext&, uint64_t now) {
         n.peer_entity_ids.remove(s.subscriber.node_id());
         n.chains.insert(PeerChannel{s.subscriber.node_id(), n.channel.channel_hash()},
                         SubscriberChain(s.chain(n.channel.channel_hash(), now - 60, now + 60), n.channel.channel_hash()));
       }},
  };
  for (const auto& c : cases) {
    NodeState node;
    TokenSetup s;
    const uint64_t now = identity::unix_now_secs();
    const uint64_t peer = s.subscriber.node_id();
    node.roots = {s.root.entity_id()};
    node.peer_entity_ids.insert(peer, s.subscriber.entity_id());
    node.admit(peer);
    auto ctx = node.context(ChannelVisibility::Global, 0);
    ctx.enforces_tokens = true;
    ctx.token_roots = node.roots;
    c.setup(node, s, ctx, now);

    EXPECT_FALSE(node.guard.admit_for_publish(ctx, peer)) << c.name;
    EXPECT_FALSE(node.guard.is_authorized(AuthSubject::node(peer), node.channel_name())) << c.name;
    EXPECT_TRUE(node.roster.publish_targets(node.channel).empty()) << c.name;
    EXPECT_FALSE(node.chains.contains(PeerChannel{peer, node.channel.channel_hash()})) << c.name;
    EXPECT_EQ(node.guard.revocations(), 1u) << c.name;
    // Admitted anew, the peer passes again on a channel that does not
    // enforce tokens.
    node.admit(peer);
    ctx.enforces_tokens = false;
    EXPECT_TRUE(node.guard.admit_for_publish(ctx, peer)) << c.name;
  }
}

}  // namespace guard_test
}  // namespace zor::channel
