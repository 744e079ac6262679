#include "mesh/membership/revalidation.h"

#include "identity/chain.h"
#include "identity/token.h"
#include "mesh/channels.h"
#include "mesh/loops/periodic.h"
#include "mesh/peer_identity.h"

namespace zor::mesh {

size_t revalidate_subscriptions(Channels& ch, const PeerEntities& entities, uint64_t now) {
    if (!ch.token_cache || !ch.config_registry_installed.load(std::memory_order_acquire)) return 0;
    size_t ended = 0;
    for (const auto& [node, entity] : entities.snapshot()) {
        for (const channel::ChannelKey& key : ch.subscriber_roster->channels_of(node)) {
            const std::shared_ptr<const ChannelConfig> config = ch.channel_configs->lookup(key.name());
            if (!config || !config->enforces_tokens()) continue;
            const channel::PeerChannel at{node, key.channel_hash()};
            const std::optional<bool> verifies = ch.subscriber_chains->read(at, [&](const channel::SubscriberChain& s) {
                identity::ChainVerifyParams p;
                p.required_scope = identity::scope::kSubscribe;
                p.channel_hash = s.channel_hash;
                p.leaf_subject = entity;
                p.trusted_roots = config->token_roots;
                p.floors = ch.token_cache->floors().get();
                p.skew_secs = ch.token_cache->clock_skew();
                return s.chain.verify_at(now, p).has_value();
            });
            if (verifies.value_or(false)) continue;
            const channel::ChannelName name = channel::ChannelName::of_key(key);
            ch.auth_guard->revoke(node, name);
            ch.subscriber_roster->remove(key, node);
            (void)evict_subscriber_chain(*ch.subscriber_chains, node, key.channel_hash());
            ++ended;
        }
    }
    return ended;
}

namespace {

rt::Task<void> revalidation_pass(std::shared_ptr<Channels> channels, std::shared_ptr<PeerIdentity> identities) {
    (void)revalidate_subscriptions(*channels, identities->entities, identity::unix_now_secs());
    co_return;
}

}  // namespace

rt::Task<void> subscription_revalidation_loop(std::shared_ptr<Channels> channels,
                                              std::shared_ptr<PeerIdentity> identities, rt::CancellationToken stop,
                                              Duration period) {
    // Not a coroutine itself: the pass closure goes to the loop by value.
    return loops::run_periodic(std::move(stop), period,
                               [channels, identities] { return revalidation_pass(channels, identities); });
}

}  // namespace zor::mesh
