// Channels: one component of a mesh node. Channel membership, subscriber rosters, access guards and publishing.
// A node holds it by shared pointer; tasks that work on it hold their own.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "channel/guard.h"
#include "channel/roster.h"
#include "identity/chain.h"
#include "identity/token_cache.h"
#include "mesh/membership/channel_configs.h"
#include "mesh/membership/counters.h"
#include "mesh/membership/outcome.h"
#include "mesh/membership/pending_replies.h"
#include "mesh/membership/subscription_refusals.h"
#include "mesh/subnet/subnet_id.h"

namespace zor::mesh {

using PendingMembershipAcks = PendingReplyTable<MembershipVerdict>;

// The settings the publisher side reads, copied from the node's
// configuration when it is built.
struct ChannelSettings {
    uint64_t max_subscriptions_per_peer = 1024;
    // Admitting without a registry leaves `permissive_subscription_flag` alone.
    bool silent_permissive_subscriptions = false;
    uint32_t own_subnet = 0;
    // The visibility of a channel without a configuration.
    channel::ChannelVisibility default_visibility = channel::ChannelVisibility::Global;
};

struct Channels {
    // Membership requests of this node waiting for their publisher's Ack.
    std::shared_ptr<PendingMembershipAcks> pending_membership_acks = std::make_shared<PendingMembershipAcks>();
    std::shared_ptr<MembershipCounters> membership_counters = std::make_shared<MembershipCounters>();

    // ---- publisher side ----
    ChannelSettings settings;
    // The configurations of the channels this node serves. Both entry layers
    // install a registry; a node without one (`config_registry_installed`
    // false) admits every subscription.
    std::shared_ptr<ChannelConfigRegistry> channel_configs = std::make_shared<ChannelConfigRegistry>();
    std::atomic<bool> config_registry_installed{true};
    std::atomic<bool> permissive_subscription_flag{false};
    // The peers admitted per channel, the subscribers per channel, and the
    // chains token-gated subscribers presented.
    std::shared_ptr<channel::AuthGuard> auth_guard = std::make_shared<channel::AuthGuard>();
    std::shared_ptr<channel::SubscriberRoster> subscriber_roster = std::make_shared<channel::SubscriberRoster>();
    std::shared_ptr<channel::SubscriberChains> subscriber_chains = std::make_shared<channel::SubscriberChains>(64);
    // Refused Subscribes by (peer, nonce); replaced with the node's refusal
    // memory when it is built.
    std::shared_ptr<SubscriptionRefusals> subscription_refusals =
        std::make_shared<SubscriptionRefusals>(Duration::from_secs(10));
    // Peer node id -> its subnet: the subnet work's table (SubnetState::
    // peer_subnets), shared when the node is built.
    std::shared_ptr<ShardedMap<uint64_t, SubnetId>> peer_subnets = std::make_shared<ShardedMap<uint64_t, SubnetId>>(16);
    // The export table of exported channels; null: the node has none. Set
    // before the node serves traffic.
    std::shared_ptr<channel::SubnetVisibilityState> subnet_visibility;
    // The node's token cache: its floors are the revocation registry that
    // chain checks use; null: the node has none, and token-gated channels
    // admit nobody.
    std::shared_ptr<identity::TokenCache> token_cache;
    // This node's own delegation chains by channel hash, for publishing on
    // token-gated channels.
    std::shared_ptr<ShardedMap<uint64_t, identity::DelegationChain>> own_chains =
        std::make_shared<ShardedMap<uint64_t, identity::DelegationChain>>(16);
};

}  // namespace zor::mesh
