#include "mesh/membership/publisher.h"

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <string>

#include "identity/chain.h"
#include "identity/token.h"
#include "mesh/channels.h"
#include "mesh/config.h"
#include "mesh/node.h"
#include "mesh/node_core.h"
#include "mesh/subnet_state.h"
#include "mesh/dispatch/dispatch.h"
#include "mesh/peer_identity.h"
#include "mesh/send/pooled_reply.h"

namespace zor::mesh {
namespace {

using channel::ChannelVisibility;
using channel::MembershipRejectReason;
using Reason = MembershipRejectReason;

MembershipVerdict accepted() { return MembershipVerdict{true, std::nullopt}; }
MembershipVerdict refused(Reason r) { return MembershipVerdict{false, r}; }

// Step 7. Counts in the export table, when the node has one.
bool subscribe_visible(const Channels& ch, const ChannelConfig& config, uint64_t peer, uint64_t channel_hash) {
    const uint32_t own = ch.settings.own_subnet;
    std::optional<uint32_t> theirs;
    if (auto s = ch.peer_subnets->get(peer)) theirs = s->value;
    channel::SubnetVisibilityState* exports = ch.subnet_visibility.get();
    bool ok = false;
    switch (config.visibility) {
        case ChannelVisibility::Global: ok = true; break;
        case ChannelVisibility::ParentVisible:
            ok = theirs ? (*theirs == 0 || channel::subnet_contains(*theirs, own)) : own == 0;
            break;
        case ChannelVisibility::Exported: {
            if (exports == nullptr) return false;  // nothing counted without a table
            if (!theirs) break;
            const std::optional<std::vector<uint32_t>> list = exports->export_list(channel_hash);
            if (!list) break;
            ok = std::any_of(list->begin(), list->end(),
                             [&](uint32_t s) { return s == 0 || channel::subnet_contains(s, *theirs); });
            break;
        }
        case ChannelVisibility::SubnetLocal:
        default: ok = theirs.value_or(0) == own; break;
    }
    if (exports != nullptr) (ok ? exports->visibility_passed : exports->visibility_denied).fetch_add(1);
    return ok;
}

std::string origin_hex(uint64_t origin) {
    char buf[17];
    std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(origin));
    return std::string(buf, 16);
}

// Step 8.
bool origin_matches(const ResolvedChannelConfig& found, std::string_view name,
                    const std::optional<identity::EntityId>& entity) {
    if (!found.matched_prefix || !entity) return false;
    return name == *found.matched_prefix + origin_hex(identity::derive_origin_hash(*entity));
}

bool chain_verifies(const Channels& ch, const identity::DelegationChain& chain, uint64_t scope_hash,
                    const identity::EntityId& subject, const ChannelConfig& config) {
    identity::ChainVerifyParams p;
    p.required_scope = identity::scope::kSubscribe;
    p.channel_hash = scope_hash;
    p.leaf_subject = subject;
    p.trusted_roots = config.token_roots;
    // Without a registry the revocation state is empty.
    p.floors = ch.token_cache ? ch.token_cache->floors().get() : nullptr;
    p.skew_secs = ch.token_cache ? ch.token_cache->clock_skew() : 0;
    return chain.verify(p).has_value();
}

// The peer's entity when its identity is established: proven on the
// session it has now, and pinned.
std::optional<identity::EntityId> established_entity(PeerIdentity& ids, const PeerFacts& facts, uint64_t peer) {
    const std::optional<uint64_t> session = facts.session_of ? facts.session_of(peer) : std::nullopt;
    if (!session) return std::nullopt;
    std::lock_guard lk(ids.pin_lock);
    auto bound = ids.session_bindings.find(peer);
    if (bound == ids.session_bindings.end() || bound->second != *session) return std::nullopt;
    return ids.entities.get(peer);
}

bool caps_match(const std::optional<capability::CapabilityFilter>& caps, const PeerFacts& facts, uint64_t peer) {
    if (!caps) return true;
    const capability::CapabilitySet set = facts.capabilities_of ? facts.capabilities_of(peer) : capability::CapabilitySet{};
    return caps->matches(set);
}

struct Decision {
    MembershipVerdict verdict;
    std::optional<identity::DelegationChain> chain;  // stored on admission
    uint64_t scope_hash = 0;
};

// Steps 3-12: the decision alone, no state changed.
Decision evaluate(Channels& ch, PeerIdentity& ids, const PeerFacts& facts, uint64_t peer,
                   const channel::MembershipSubscribe& m, const channel::ChannelKey& key) {
    // 4
    const std::vector<channel::ChannelKey> held = ch.subscriber_roster->channels_of(peer);
    const bool already = std::find(held.begin(), held.end(), key) != held.end();
    if (!already && held.size() >= ch.settings.max_subscriptions_per_peer) return {refused(Reason::TooManyChannels)};
    // 5
    if (!ch.config_registry_installed.load(std::memory_order_acquire)) {
        if (!ch.settings.silent_permissive_subscriptions) {
            ch.permissive_subscription_flag.exchange(true, std::memory_order_acq_rel);
        }
        return {accepted()};
    }
    // 6
    const ResolvedChannelConfig found = ch.channel_configs->resolve(m.channel.str());
    if (!found.config) return {refused(Reason::UnknownChannel)};
    const ChannelConfig& config = *found.config;
    // 7
    if (!subscribe_visible(ch, config, peer, key.channel_hash())) return {refused(Reason::Unauthorized)};
    // 8
    if (config.origin_bound && !origin_matches(found, m.channel.str(), ids.entities.get(peer))) {
        return {refused(Reason::Unauthorized)};
    }
    // 9
    if (config.enforces_tokens() && !ch.token_cache) return {refused(Reason::Unauthorized)};
    // 10: a token that does not parse counts as none
    std::optional<identity::DelegationChain> chain;
    if (m.token && !m.token->empty()) {
        if (auto parsed = identity::DelegationChain::from_bytes(*m.token)) chain = std::move(*parsed);
    }
    // 11
    const bool gated = m.queue_group.has_value() && config.queue_group_policy != QueueGroupPolicy::Allow;
    if (!config.publish_caps && !config.subscribe_caps && !config.enforces_tokens() && !gated) return {accepted()};
    // 12
    const std::optional<identity::EntityId> entity = established_entity(ids, facts, peer);
    if (!entity) {
        if (config.enforces_tokens()) {
            return {refused(chain ? Reason::IdentityNotEstablished : Reason::Unauthorized)};
        }
        if (gated) {
            return {refused(chain && config.queue_group_policy != QueueGroupPolicy::Refuse
                                ? Reason::IdentityNotEstablished
                                : Reason::Unauthorized)};
        }
        return {caps_match(config.subscribe_caps, facts, peer) ? accepted() : refused(Reason::Unauthorized)};
    }
    if (gated) {
        if (config.queue_group_policy == QueueGroupPolicy::Refuse) return {refused(Reason::Unauthorized)};
        const uint64_t scope = queue_group_key(m.channel.str(), *m.queue_group);
        if (!chain || config.token_roots.empty() || !chain_verifies(ch, *chain, scope, *entity, config)) {
            return {refused(Reason::Unauthorized)};
        }
        if (!caps_match(config.subscribe_caps, facts, peer)) return {refused(Reason::Unauthorized)};
        return {accepted(), std::move(chain), scope};
    }
    if (!caps_match(config.subscribe_caps, facts, peer)) return {refused(Reason::Unauthorized)};
    if (!config.enforces_tokens()) return {accepted()};
    if (!chain || config.token_roots.empty() ||
        !chain_verifies(ch, *chain, key.channel_hash(), *entity, config)) {
        return {refused(Reason::Unauthorized)};
    }
    return {accepted(), std::move(chain), key.channel_hash()};
}

}  // namespace

uint64_t queue_group_key(std::string_view channel, std::string_view group) {
    std::string text;
    text.reserve(channel.size() + 1 + group.size());
    text.append(channel).push_back('#');
    text.append(group);
    return wire::channel_hash(text);
}

MembershipVerdict decide_subscribe(Channels& ch, PeerIdentity& ids, const PeerFacts& facts, uint64_t peer,
                                   const channel::MembershipSubscribe& m, uint64_t now_ns) {
    // 1: answered again, nothing counted
    if (auto cached = ch.subscription_refusals->replay(peer, m.nonce, now_ns)) return refused(*cached);
    // 2
    Decision outcome;
    const channel::ChannelKey key(m.channel);
    if (ids.peer_backoff->is_blocked(peer, now_ns)) {
        outcome.verdict = refused(Reason::RateLimited);
    } else {
        outcome = evaluate(ch, ids, facts, peer, m, key);
    }
    if (outcome.verdict.accepted) {
        ch.auth_guard->authorize(peer, m.channel);
        if (outcome.chain) {
            ch.subscriber_chains->insert(channel::PeerChannel{peer, key.channel_hash()},
                                         channel::SubscriberChain(std::move(*outcome.chain), outcome.scope_hash));
        }
        if (m.queue_group) {
            ch.subscriber_roster->add(key, peer, std::string_view(*m.queue_group));
        } else {
            ch.subscriber_roster->add(key, peer);
        }
        ids.peer_backoff->forgive(peer);
        return outcome.verdict;
    }
    const Reason reason = *outcome.verdict.reason;
    (void)ch.subscription_refusals->remember(peer, m.nonce, reason, now_ns);
    if (reason != Reason::RateLimited && reason != Reason::TooManyChannels) {
        ids.peer_backoff->record_strike(peer, now_ns);
    }
    return outcome.verdict;
}

void handle_unsubscribe(Channels& ch, uint64_t peer, const channel::MembershipUnsubscribe& m) {
    ch.auth_guard->revoke(peer, m.channel);
    const channel::ChannelKey key(m.channel);
    (void)evict_subscriber_chain(*ch.subscriber_chains, peer, key.channel_hash());
    ch.subscriber_roster->remove(key, peer);
}

void send_membership_ack(const ReplyContext& replies, uint64_t peer, uint64_t nonce, bool accepted_flag,
                         std::optional<channel::MembershipRejectReason> reason) {
    const channel::MembershipMessage ack(channel::MembershipAck{nonce, accepted_flag, reason});
    auto bytes = ack.encode();
    if (!bytes) return;  // an Ack always encodes
    (void)reply_to_node(replies, peer, Bytes::from_vector(std::move(*bytes)), SUBPROTOCOL_MEMBERSHIP);
}

void install_channels(MeshNode& node) {
    Channels& ch = *node.channels();
    const MeshNodeConfig& cfg = node.core()->config;
    ch.settings.max_subscriptions_per_peer = cfg.max_subscriptions_per_peer;
    ch.settings.silent_permissive_subscriptions = cfg.silent_permissive_subscriptions;
    ch.settings.own_subnet = cfg.subnet.value;
    ch.settings.default_visibility = static_cast<ChannelVisibility>(std::min<uint8_t>(cfg.default_visibility, 3));
    ch.subscription_refusals = std::make_shared<SubscriptionRefusals>(subscription_refusal_memory(cfg));
    // Both entry layers give a node an empty token cache of its own.
    ch.token_cache = std::make_shared<identity::TokenCache>();
    if (node.subnet() && node.subnet()->peer_subnets) ch.peer_subnets = node.subnet()->peer_subnets;
}

}  // namespace zor::mesh
