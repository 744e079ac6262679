// The publisher side of channel membership, node-free: the order of the
// Subscribe checks as a table, the refusal cache and strikes on injected
// instants, Unsubscribe, the configuration lookups and the token search.
#include <gtest/gtest.h>

#include <map>

#include "capability/tag.h"
#include "channel/membership.h"
#include "identity/chain.h"
#include "identity/entity.h"
#include "identity/token.h"
#include "mesh/channels.h"
#include "mesh/membership/channel_configs.h"
#include "mesh/membership/publisher.h"
#include "mesh/membership/revalidation.h"
#include "mesh/peer_identity.h"
#include "xxhash.h"

namespace zor::mesh {
namespace membership_publisher_test {

using channel::ChannelVisibility;
using Reason = channel::MembershipRejectReason;
constexpr uint64_t kPeer = 0xB0B;
constexpr uint64_t kSession = 77;
constexpr uint64_t kSec = 1'000'000'000;

channel::ChannelName name(std::string_view n) { return *channel::ChannelName::make(n); }

capability::CapabilityFilter needs(std::string tag) {
    capability::CapabilityFilter f;
    f.require_tags.push_back(std::move(tag));
    return f;
}

// A subnet id from its levels, first level in the top byte.
constexpr uint32_t subnet(uint8_t a, uint8_t b = 0) { return (uint32_t{a} << 24) | (uint32_t{b} << 16); }

struct Fixture {
    Channels ch;
    PeerIdentity ids;
    std::map<uint64_t, uint64_t> sessions{{kPeer, kSession}};
    std::vector<std::string> peer_tags;
    PeerFacts facts;
    identity::EntityKeypair root = identity::EntityKeypair::generate();
    identity::EntityKeypair peer_keys = identity::EntityKeypair::generate();
    uint64_t nonce = 100;  // fresh nonces; the tests pick theirs below 100

    Fixture() {
        ch.token_cache = std::make_shared<identity::TokenCache>();
        ch.subscription_refusals = std::make_shared<SubscriptionRefusals>(Duration::from_secs(10));
        ids.peer_backoff = std::make_shared<PeerStrikes>(PeerStrikeSettings{3, Duration::from_secs(60), Duration::from_secs(30)});
        facts.session_of = [this](uint64_t n) -> std::optional<uint64_t> {
            auto it = sessions.find(n);
            if (it == sessions.end()) return std::nullopt;
            return it->second;
        };
        facts.capabilities_of = [this](uint64_t) {
            capability::CapabilitySet s;
            for (const auto& t : peer_tags) s.tags.insert(*capability::Tag::parse(t));
            return s;
        };
    }
    // The peer proved its entity on its current session.
    void establish() {
        ASSERT_EQ(ids.entities.register_peer_entity(kPeer, peer_keys.entity_id()), EntityBinding::Registered);
        ids.session_bindings[kPeer] = kSession;
    }
    // A one-link subscribe chain from `issuer` for `scope_hash`.
    std::vector<uint8_t> chain(const identity::EntityKeypair& issuer, uint64_t scope_hash,
                               uint32_t scope = identity::scope::kSubscribe) {
        auto t = identity::issue_token(issuer, peer_keys.entity_id(), scope, scope_hash, 3600, 0, 0);
        EXPECT_TRUE(t);
        return identity::DelegationChain{{*t}}.to_bytes();
    }
    // The same, valid from `issued_at` (Unix seconds) for 3600 s.
    std::vector<uint8_t> chain_at(uint64_t issued_at, const identity::EntityKeypair& issuer, uint64_t scope_hash) {
        auto t = identity::issue_token_at(issued_at, issuer, peer_keys.entity_id(), identity::scope::kSubscribe,
                                          scope_hash, 3600, 0, 0);
        EXPECT_TRUE(t);
        return identity::DelegationChain{{*t}}.to_bytes();
    }
    MembershipVerdict subscribe(std::string_view channel, std::optional<std::vector<uint8_t>> token = std::nullopt,
                                std::optional<std::string> group = std::nullopt, uint64_t now = 1000 * kSec,
                                std::optional<uint64_t> with_nonce = std::nullopt) {
        channel::MembershipSubscribe m{name(channel), with_nonce.value_or(nonce++), std::move(token), std::move(group)};
        return decide_subscribe(ch, ids, facts, kPeer, m, now);
    }
    bool member(std::string_view channel) const {
        const auto held = ch.subscriber_roster->channels_of(kPeer);
        return std::find(held.begin(), held.end(), channel::ChannelKey(name(channel))) != held.end();
    }
};

std::string verdict_text(const MembershipVerdict& v) {
    return v.accepted ? "accepted" : channel::optional_reason_text(v.reason);
}

TEST(MembershipPublisher, SubscribeChecksDecideInOrder) {
    struct Case {
        const char* what;
        std::function<void(Fixture&)> setup;
        std::function<MembershipVerdict(Fixture&)> request;
        std::string want;
    };
    auto reg = [](Fixture& f, std::string_view n, ChannelConfig c) { f.ch.channel_configs->register_exact(name(n), std::move(c)); };
    auto gated = [] {
        ChannelConfig c;
        c.require_token = true;
        return c;
    };
    const Case cases[] = {
        {"no configuration", [](Fixture&) {}, [](Fixture& f) { return f.subscribe("news"); }, "Some(UnknownChannel)"},
        {"open channel", [&](Fixture& f) { reg(f, "news", {}); }, [](Fixture& f) { return f.subscribe("news"); },
         "accepted"},
        {"blocked peer, even on an open channel",
         [&](Fixture& f) {
             reg(f, "news", {});
             for (int i = 0; i < 3; ++i) f.ids.peer_backoff->record_strike(kPeer, 1000 * kSec);
         },
         [](Fixture& f) { return f.subscribe("news"); }, "Some(RateLimited)"},
        {"subscription limit before the config lookup",
         [&](Fixture& f) {
             f.ch.settings.max_subscriptions_per_peer = 0;
         },
         [](Fixture& f) { return f.subscribe("news"); }, "Some(TooManyChannels)"},
        {"token rules without a revocation registry",
         [&](Fixture& f) {
             ChannelConfig c;
             c.token_roots.push_back(f.root.entity_id());
             reg(f, "t", c);
             f.ch.token_cache.reset();
             f.establish();
         },
         [](Fixture& f) { return f.subscribe("t", f.chain(f.root, wire::channel_hash("t"))); }, "Some(Unauthorized)"},
        {"chain before the identity proof", [&](Fixture& f) { reg(f, "t", gated()); },
         [](Fixture& f) { return f.subscribe("t", f.chain(f.root, wire::channel_hash("t"))); },
         "Some(IdentityNotEstablished)"},
        {"no chain, no identity", [&](Fixture& f) { reg(f, "t", gated()); },
         [](Fixture& f) { return f.subscribe("t"); }, "Some(Unauthorized)"},
        {"proof bound to an older session",
         [&](Fixture& f) {
             ChannelConfig c = gated();
             c.token_roots.push_back(f.root.entity_id());
             reg(f, "t", c);
             f.establish();
             f.sessions[kPeer] = kSession + 1;
         },
         [](Fixture& f) { return f.subscribe("t", f.chain(f.root, wire::channel_hash("t"))); },
         "Some(IdentityNotEstablished)"},
        {"require_token with no roots always refuses",
         [&](Fixture& f) {
             reg(f, "t", gated());
             f.establish();
         },
         [](Fixture& f) { return f.subscribe("t", f.chain(f.root, wire::channel_hash("t"))); }, "Some(Unauthorized)"},
        {"chain from a stranger root",
         [&](Fixture& f) {
             ChannelConfig c = gated();
             c.token_roots.push_back(f.root.entity_id());
             reg(f, "t", c);
             f.establish();
         },
         [](Fixture& f) {
             return f.subscribe("t", f.chain(identity::EntityKeypair::generate(), wire::channel_hash("t")));
         },
         "Some(Unauthorized)"},
        {"chain for another channel",
         [&](Fixture& f) {
             ChannelConfig c = gated();
             c.token_roots.push_back(f.root.entity_id());
             reg(f, "t", c);
             f.establish();
         },
         [](Fixture& f) { return f.subscribe("t", f.chain(f.root, wire::channel_hash("u"))); }, "Some(Unauthorized)"},
        {"publish-scoped chain", 
         [&](Fixture& f) {
             ChannelConfig c = gated();
             c.token_roots.push_back(f.root.entity_id());
             reg(f, "t", c);
             f.establish();
         },
         [](Fixture& f) { return f.subscribe("t", f.chain(f.root, wire::channel_hash("t"), identity::scope::kPublish)); },
         "Some(Unauthorized)"},
        {"unparsable token counts as none",
         [&](Fixture& f) { reg(f, "t", gated()); },
         [](Fixture& f) { return f.subscribe("t", std::vector<uint8_t>{1, 2, 3}); }, "Some(Unauthorized)"},
        {"verified chain",
         [&](Fixture& f) {
             ChannelConfig c = gated();
             c.token_roots.push_back(f.root.entity_id());
             reg(f, "t", c);
             f.establish();
         },
         [](Fixture& f) { return f.subscribe("t", f.chain(f.root, wire::channel_hash("t"))); }, "accepted"},
        {"subscribe capabilities missing",
         [&](Fixture& f) {
             ChannelConfig c;
             c.subscribe_caps = needs("fast");
             reg(f, "c", c);
         },
         [](Fixture& f) { return f.subscribe("c"); }, "Some(Unauthorized)"},
        {"subscribe capabilities present, identity not needed",
         [&](Fixture& f) {
             ChannelConfig c;
             c.subscribe_caps = needs("fast");
             reg(f, "c", c);
             f.peer_tags = {"fast"};
         },
         [](Fixture& f) { return f.subscribe("c"); }, "accepted"},
        {"queue groups refused",
         [&](Fixture& f) {
             ChannelConfig c;
             c.queue_group_policy = QueueGroupPolicy::Refuse;
             reg(f, "q", c);
             f.establish();
         },
         [](Fixture& f) { return f.subscribe("q", std::nullopt, "workers"); }, "Some(Unauthorized)"},
        {"queue group refused, chain sent, not established",
         [&](Fixture& f) {
             ChannelConfig c;
             c.queue_group_policy = QueueGroupPolicy::Refuse;
             reg(f, "q", c);
         },
         [](Fixture& f) { return f.subscribe("q", f.chain(f.root, 1), "workers"); }, "Some(Unauthorized)"},
        {"queue group needing a token, chain sent, not established",
         [&](Fixture& f) {
             ChannelConfig c;
             c.queue_group_policy = QueueGroupPolicy::RequireToken;
             reg(f, "q", c);
         },
         [](Fixture& f) { return f.subscribe("q", f.chain(f.root, 1), "workers"); }, "Some(IdentityNotEstablished)"},
        {"queue group chain for the channel alone",
         [&](Fixture& f) {
             ChannelConfig c;
             c.queue_group_policy = QueueGroupPolicy::RequireToken;
             c.token_roots.push_back(f.root.entity_id());
             reg(f, "q", c);
             f.establish();
         },
         [](Fixture& f) { return f.subscribe("q", f.chain(f.root, wire::channel_hash("q")), "workers"); },
         "Some(Unauthorized)"},
        {"queue group chain for channel#group",
         [&](Fixture& f) {
             ChannelConfig c;
             c.queue_group_policy = QueueGroupPolicy::RequireToken;
             c.token_roots.push_back(f.root.entity_id());
             reg(f, "q", c);
             f.establish();
         },
         [](Fixture& f) { return f.subscribe("q", f.chain(f.root, queue_group_key("q", "workers")), "workers"); },
         "accepted"},
        {"queue group on an open channel", [&](Fixture& f) { reg(f, "q", {}); },
         [](Fixture& f) { return f.subscribe("q", std::nullopt, "workers"); }, "accepted"},
    };
    for (const Case& c : cases) {
        Fixture f;
        c.setup(f);
        EXPECT_EQ(verdict_text(c.request(f)), c.want) << c.what;
    }
}

TEST(MembershipPublisher, AdmissionUpdatesGuardRosterChainsAndStrikes) {
    Fixture f;
    ChannelConfig c;
    c.require_token = true;
    c.token_roots.push_back(f.root.entity_id());
    f.ch.channel_configs->register_exact(name("t"), c);
    f.establish();
    f.ids.peer_backoff->record_strike(kPeer, 1000 * kSec);
    f.ids.peer_backoff->record_strike(kPeer, 1000 * kSec);
    ASSERT_TRUE(f.subscribe("t", f.chain(f.root, wire::channel_hash("t"))).accepted);
    EXPECT_TRUE(f.ch.auth_guard->is_authorized(channel::AuthSubject::node(kPeer), name("t")));
    EXPECT_TRUE(f.member("t"));
    auto stored = f.ch.subscriber_chains->read(channel::PeerChannel{kPeer, wire::channel_hash("t")},
                                               [](const channel::SubscriberChain& s) { return s.channel_hash; });
    EXPECT_EQ(stored, wire::channel_hash("t"));
    // Forgiven: two more refusals do not reach the limit of 3.
    f.subscribe("unknown");
    f.subscribe("unknown");
    EXPECT_FALSE(f.ids.peer_backoff->is_blocked(kPeer, 1000 * kSec));

    // Unsubscribe takes everything away; one of a channel never held is fine.
    handle_unsubscribe(f.ch, kPeer, {name("t"), 9});
    handle_unsubscribe(f.ch, kPeer, {name("never"), 10});
    EXPECT_FALSE(f.ch.auth_guard->is_authorized(channel::AuthSubject::node(kPeer), name("t")));
    EXPECT_FALSE(f.member("t"));
    EXPECT_FALSE(f.ch.subscriber_chains->contains(channel::PeerChannel{kPeer, wire::channel_hash("t")}));
}

TEST(MembershipPublisher, RefusalsAreReplayedUncountedAndStrikesBlockUntilTheBlockPasses) {
    Fixture f;
    f.ch.channel_configs->register_exact(name("news"), {});
    const uint64_t t0 = 1000 * kSec;
    // The same nonce twice: two refusals, one strike.
    EXPECT_EQ(verdict_text(f.subscribe("nope", std::nullopt, std::nullopt, t0, 5)), "Some(UnknownChannel)");
    EXPECT_EQ(verdict_text(f.subscribe("nope", std::nullopt, std::nullopt, t0, 5)), "Some(UnknownChannel)");
    // Two more with fresh nonces reach the limit of 3.
    f.subscribe("nope", std::nullopt, std::nullopt, t0);
    EXPECT_FALSE(f.ids.peer_backoff->is_blocked(kPeer, t0));
    f.subscribe("nope", std::nullopt, std::nullopt, t0);
    EXPECT_EQ(verdict_text(f.subscribe("news", std::nullopt, std::nullopt, t0)), "Some(RateLimited)");
    // RateLimited counts no strike: the block ends 30 s after the third.
    EXPECT_EQ(verdict_text(f.subscribe("news", std::nullopt, std::nullopt, t0 + 29 * kSec)), "Some(RateLimited)");
    EXPECT_EQ(verdict_text(f.subscribe("news", std::nullopt, std::nullopt, t0 + 30 * kSec)), "accepted");
    // A refusal older than the memory is evaluated again.
    EXPECT_EQ(verdict_text(f.subscribe("news", std::nullopt, std::nullopt, t0 + 31 * kSec, 5)), "accepted");
}

TEST(MembershipPublisher, ASubscriptionLimitSparesChannelsAlreadyHeld) {
    Fixture f;
    f.ch.settings.max_subscriptions_per_peer = 1;
    f.ch.channel_configs->register_exact(name("a"), {});
    f.ch.channel_configs->register_exact(name("b"), {});
    EXPECT_TRUE(f.subscribe("a").accepted);
    EXPECT_TRUE(f.subscribe("a").accepted);
    EXPECT_EQ(verdict_text(f.subscribe("b")), "Some(TooManyChannels)");
    // TooManyChannels counts no strike.
    f.subscribe("b");
    f.subscribe("b");
    EXPECT_FALSE(f.ids.peer_backoff->is_blocked(kPeer, 1000 * kSec));
}

TEST(MembershipPublisher, WithoutARegistryEverySubscriptionIsAdmitted) {
    for (bool silent : {false, true}) {
        Fixture f;
        f.ch.config_registry_installed = false;
        f.ch.settings.silent_permissive_subscriptions = silent;
        EXPECT_TRUE(f.subscribe("anything").accepted);
        EXPECT_TRUE(f.member("anything"));
        EXPECT_EQ(f.ch.permissive_subscription_flag.load(), !silent);
    }
}

TEST(MembershipPublisher, VisibilityFollowsSubnets) {
    auto verdict = [](ChannelVisibility v, uint32_t own, std::optional<uint32_t> theirs, bool with_exports,
                      std::vector<uint32_t> exported = {}) {
        Fixture f;
        ChannelConfig c;
        c.visibility = v;
        f.ch.channel_configs->register_exact(name("v"), c);
        f.ch.settings.own_subnet = own;
        if (theirs) f.ch.peer_subnets->insert(kPeer, SubnetId{*theirs});
        if (with_exports) {
            f.ch.subnet_visibility = std::make_shared<channel::SubnetVisibilityState>();
            if (!exported.empty()) f.ch.subnet_visibility->export_lists.insert(wire::channel_hash("v"), exported);
        }
        const bool ok = f.subscribe("v").accepted;
        if (with_exports) {
            EXPECT_EQ(f.ch.subnet_visibility->visibility_passed.load() + f.ch.subnet_visibility->visibility_denied.load(), 1u);
        }
        return ok;
    };
    using V = ChannelVisibility;
    const uint32_t own = subnet(1, 2);
    const std::optional<uint32_t> unknown;
    struct Case {
        V visibility;
        uint32_t own;
        std::optional<uint32_t> theirs;
        bool with_exports;
        std::vector<uint32_t> exported;
        bool admitted;
        const char* why;
    } cases[] = {
        {V::ParentVisible, own, subnet(1), false, {}, true, "the parent"},
        {V::ParentVisible, own, 0, false, {}, true, "the root"},
        {V::ParentVisible, own, own, false, {}, true, "the same subnet"},
        {V::ParentVisible, own, subnet(2), false, {}, false, "another branch"},
        {V::ParentVisible, own, subnet(1, 3), false, {}, false, "a sibling"},
        {V::ParentVisible, own, unknown, false, {}, false, "an unknown subnet"},
        {V::ParentVisible, 0, unknown, false, {}, true, "a node at the root"},
        {V::SubnetLocal, own, own, false, {}, true, "the same subnet"},
        {V::SubnetLocal, own, subnet(1), false, {}, false, "the parent"},
        {V::SubnetLocal, 0, unknown, true, {}, true, "both at the root"},
        {V::Global, own, subnet(9), true, {}, true, "anyone"},
        {V::Exported, own, subnet(3), false, {}, false, "no export table"},
        {V::Exported, own, subnet(3), true, {0}, true, "0 exports to all"},
        {V::Exported, own, unknown, true, {0}, false, "an unknown subnet"},
        {V::Exported, own, subnet(3), true, {}, false, "no list"},
        {V::Exported, own, subnet(3, 4), true, {subnet(3)}, true, "below an exported subnet"},
        {V::Exported, own, subnet(4), true, {subnet(3)}, false, "outside the list"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(verdict(c.visibility, c.own, c.theirs, c.with_exports, c.exported), c.admitted)
            << static_cast<int>(c.visibility) << ": " << c.why;
    }
}

TEST(MembershipPublisher, OriginBoundPrefixesAdmitOnlyTheirOwnEntity) {
    Fixture f;
    ChannelConfig c;
    c.origin_bound = true;
    f.ch.channel_configs->register_prefix("dev/", c);
    f.ch.channel_configs->register_exact(name("exact"), c);
    f.establish();
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx",
                  static_cast<unsigned long long>(identity::derive_origin_hash(f.peer_keys.entity_id())));
    EXPECT_TRUE(f.subscribe(std::string("dev/") + hex).accepted);
    EXPECT_EQ(verdict_text(f.subscribe("dev/0000000000000001")), "Some(Unauthorized)");
    EXPECT_EQ(verdict_text(f.subscribe("exact")), "Some(Unauthorized)");
}

TEST(ChannelConfigRegistry, ExactThenLongestPrefix) {
    ChannelConfigRegistry r;
    auto with_priority = [](uint8_t p) {
        ChannelConfig c;
        c.priority = p;
        return c;
    };
    r.register_exact(name("svc.replies.42"), with_priority(1));
    r.register_prefix("svc.", with_priority(2));
    r.register_prefix("svc.replies.", with_priority(3));
    r.register_prefix("other/x", with_priority(4));
    struct Case {
        const char* name;
        std::optional<uint8_t> priority;
        std::optional<std::string> prefix;
    } cases[] = {
        {"svc.replies.42", 1, std::nullopt},
        {"svc.replies.7", 3, "svc.replies."},
        {"svc.other", 2, "svc."},
        {"other/x", 4, "other/x"},  // a prefix equal to the whole name
        {"other", std::nullopt, std::nullopt},  // a longer prefix never matches
        {"Svc.x", std::nullopt, std::nullopt},  // case-sensitive
    };
    for (const Case& k : cases) {
        const ResolvedChannelConfig got = r.resolve(k.name);
        EXPECT_EQ(got.config ? std::optional<uint8_t>(got.config->priority) : std::nullopt, k.priority) << k.name;
        EXPECT_EQ(got.matched_prefix, k.prefix) << k.name;
    }
    r.register_prefix("", with_priority(5));
    EXPECT_EQ(r.lookup("zzz")->priority, 5);
    EXPECT_TRUE(r.unregister_prefix(""));
    EXPECT_FALSE(r.lookup("zzz"));
}

TEST(PublishTokenSearch, ExactListInOrderThenWildcard) {
    const auto me = identity::EntityKeypair::generate();
    const auto issuer = identity::EntityKeypair::generate();
    const uint64_t now = 2'000'000'000;
    const uint64_t h = wire::channel_hash("sensors/temp");
    auto token = [&](uint32_t scope, uint64_t channel, uint64_t issued, uint64_t ttl, uint32_t generation = 0) {
        auto t = identity::issue_token_at(issued, issuer, me.entity_id(), scope, channel, ttl, 0, generation);
        EXPECT_TRUE(t);
        return *t;
    };
    using identity::scope::kPublish;
    using identity::scope::kSubscribe;
    using identity::scope::kWildcard;

    identity::TokenCache cache;
    EXPECT_FALSE(find_publish_token_at(cache, me.entity_id(), h, now));
    cache.install(token(kSubscribe, h, now, 100));  // no publish bit
    EXPECT_FALSE(find_publish_token_at(cache, me.entity_id(), h, now));
    const auto expired = token(kPublish, h, now - 200, 100);
    const auto good = token(kPublish, h, now - 10, 100);
    cache.install(expired);
    cache.install(good);
    EXPECT_EQ(find_publish_token_at(cache, me.entity_id(), h, now), good);

    identity::TokenCache wild;
    const auto any = token(kPublish | kWildcard, 0, now, 100);
    wild.install(any);
    EXPECT_EQ(find_publish_token_at(wild, me.entity_id(), h, now), any);
    EXPECT_EQ(find_publish_token_at(wild, me.entity_id(), 12345, now), any);

    // token_valid_for boundaries: window with skew, 365-day cap, floors.
    identity::TokenCache c;
    c.set_clock_skew(5);
    const auto t = token(kPublish, h, now, 100);
    EXPECT_TRUE(token_valid_for(c, me.entity_id(), kPublish, h, t, now - 5));
    EXPECT_FALSE(token_valid_for(c, me.entity_id(), kPublish, h, t, now - 6));
    EXPECT_FALSE(token_valid_for(c, me.entity_id(), kPublish, h, t, now + 105));
    EXPECT_TRUE(token_valid_for(c, me.entity_id(), kPublish, h, t, now + 104));
    EXPECT_FALSE(token_valid_for(c, me.entity_id(), 0, h, token(0xFF, h, now, 100), now));
    EXPECT_FALSE(token_valid_for(c, issuer.entity_id(), kPublish, h, t, now));
    EXPECT_FALSE(token_valid_for(c, me.entity_id(), kPublish, h + 1, t, now));
    EXPECT_TRUE(token_valid_for(c, me.entity_id(), kPublish, h, token(kPublish, h, now, identity::kMaxTokenTtl), now));
    const auto gen3 = token(kPublish, h, now, 100, 3);
    c.floors()->insert(issuer.entity_id(), 3);
    EXPECT_TRUE(token_valid_for(c, me.entity_id(), kPublish, h, gen3, now));
    c.floors()->insert(issuer.entity_id(), 4);
    EXPECT_FALSE(token_valid_for(c, me.entity_id(), kPublish, h, gen3, now));
}

TEST(QueueGroupKey, HashesChannelHashGroup) {
    EXPECT_EQ(queue_group_key("a", "b"), XXH3_64bits("a#b", 3));
    EXPECT_NE(queue_group_key("a", "b"), XXH3_64bits("ab", 2));
}

}  // namespace membership_publisher_test
}  // namespace zor::mesh

namespace zor::mesh {
namespace membership_publisher_test {

TEST(SubscriptionRevalidation, EndsSubscriptionsWhoseChainsNoLongerVerify) {
    Fixture f;
    const uint64_t now = identity::unix_now_secs();
    ChannelConfig gated;
    gated.token_roots.push_back(f.root.entity_id());  // require_token false, roots set: still gated
    f.ch.channel_configs->register_prefix("a/", {});
    f.ch.channel_configs->register_prefix("a/b/", gated);
    f.ch.channel_configs->register_exact(name("open"), {});
    f.establish();
    // Issued at the instant every pass below is judged from, so a second
    // turning over while the test runs moves nothing.
    ASSERT_TRUE(f.subscribe("a/b/c", f.chain_at(now, f.root, wire::channel_hash("a/b/c"))).accepted);
    ASSERT_TRUE(f.subscribe("a/x").accepted);
    ASSERT_TRUE(f.subscribe("open").accepted);
    // A gated channel with no stored chain (its entry lost).
    f.ch.subscriber_roster->add(channel::ChannelKey(name("a/b/d")), kPeer);
    f.ch.auth_guard->authorize(kPeer, name("a/b/d"));

    EXPECT_EQ(revalidate_subscriptions(f.ch, f.ids.entities, now), 1u);  // a/b/d
    EXPECT_TRUE(f.member("a/b/c"));
    EXPECT_FALSE(f.member("a/b/d"));
    EXPECT_FALSE(f.ch.auth_guard->is_authorized(channel::AuthSubject::node(kPeer), name("a/b/d")));

    // The chain expires (3600 s) between passes: revoked, chain gone.
    EXPECT_EQ(revalidate_subscriptions(f.ch, f.ids.entities, now + 3601), 1u);
    EXPECT_FALSE(f.member("a/b/c"));
    EXPECT_FALSE(f.ch.subscriber_chains->contains(channel::PeerChannel{kPeer, wire::channel_hash("a/b/c")}));
    EXPECT_FALSE(f.ch.auth_guard->is_authorized(channel::AuthSubject::node(kPeer), name("a/b/c")));
    // Open channels survive every pass.
    EXPECT_TRUE(f.member("a/x"));
    EXPECT_TRUE(f.member("open"));

    // A revoked issuer generation, and a peer whose entity is unknown.
    Fixture g;
    ChannelConfig g_gated;
    g_gated.token_roots.push_back(g.root.entity_id());
    g.ch.channel_configs->register_exact(name("t"), g_gated);
    g.establish();
    ASSERT_TRUE(g.subscribe("t", g.chain_at(now, g.root, wire::channel_hash("t"))).accepted);
    PeerEntities nobody;
    EXPECT_EQ(revalidate_subscriptions(g.ch, nobody, now), 0u);
    EXPECT_EQ(revalidate_subscriptions(g.ch, g.ids.entities, now), 0u);
    g.ch.token_cache->floors()->insert(g.root.entity_id(), 1);
    g.ch.token_cache.reset();
    EXPECT_EQ(revalidate_subscriptions(g.ch, g.ids.entities, now), 0u);  // no verifier: pass skipped
    g.ch.token_cache = std::make_shared<identity::TokenCache>();
    g.ch.token_cache->floors()->insert(g.root.entity_id(), 1);
    EXPECT_EQ(revalidate_subscriptions(g.ch, g.ids.entities, now), 1u);
    EXPECT_FALSE(g.member("t"));
}

}  // namespace membership_publisher_test
}  // namespace zor::mesh
