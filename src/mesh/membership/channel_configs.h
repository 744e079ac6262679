// The node's channel configurations (`channel_configs`): how each channel
// it serves is governed (visibility, tokens, capabilities, queue groups),
// registered for one exact name or for a name prefix covering a family of
// channels (a service's reply channels "{service}.replies.{caller}" share
// the configuration of the prefix "{service}.replies.").
//
// Shape: two sharded maps, exact name -> config and prefix -> config. A
// configuration is stored as a shared immutable value: a lookup hands out a
// reference that stays valid after the registry changes, and no shard lock
// outlives the lookup. Re-registering a key replaces its value.
//
// Lookup: the exact name first; otherwise the longest registered prefix the
// name starts with (byte-wise, case-sensitive; the empty prefix matches
// every name; among keys of equal length, which cannot both match, the one
// seen last is kept), looked up again by key (a prefix removed in between
// gives nothing).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/sharded_map.h"
#include "capability/filter.h"
#include "channel/guard.h"
#include "channel/name.h"
#include "identity/entity.h"
#include "identity/keyed_hash.h"
#include "identity/token.h"
#include "identity/token_cache.h"

namespace zor::mesh {

// How a channel treats a Subscribe that names a queue group.
enum class QueueGroupPolicy : uint8_t {
    Allow = 0,         // queue groups allowed freely
    Refuse = 1,        // queue groups refused
    RequireToken = 2,  // a queue group needs a token chain for "{channel}#{group}"
};

struct ChannelConfig {
    channel::ChannelVisibility visibility = channel::ChannelVisibility::Global;
    bool require_token = false;
    std::vector<identity::EntityId> token_roots;
    std::optional<capability::CapabilityFilter> publish_caps;
    std::optional<capability::CapabilityFilter> subscribe_caps;
    // The channel name must be the matched prefix followed by the
    // subscriber's 16-digit origin hash (prefix registrations only).
    bool origin_bound = false;
    QueueGroupPolicy queue_group_policy = QueueGroupPolicy::Allow;
    // Carried for the entry layers; neither membership nor publish reads them.
    bool reliable = false;
    uint8_t priority = 0;
    std::optional<uint32_t> max_rate_pps;  // packets per second; none: no cap

    // Tokens are enforced on subscribers and on the publisher.
    bool enforces_tokens() const { return require_token || !token_roots.empty(); }
};

// A configuration and the prefix it was found through (none: exact name).
struct ResolvedChannelConfig {
    std::shared_ptr<const ChannelConfig> config;
    std::optional<std::string> matched_prefix;
};

class ChannelConfigRegistry {
public:
    ChannelConfigRegistry() : exact_(16), prefixes_(4) {}

    void register_exact(const channel::ChannelName& name, ChannelConfig config) {
        exact_.insert(std::string(name.str()), std::make_shared<const ChannelConfig>(std::move(config)));
    }
    void register_prefix(std::string prefix, ChannelConfig config) {
        prefixes_.insert(std::move(prefix), std::make_shared<const ChannelConfig>(std::move(config)));
    }
    // Register only when the name (the prefix) has no configuration of its
    // own, in one critical section of its shard, so of two racing callers
    // exactly one registers; true when this call did.
    bool register_exact_if_absent(const channel::ChannelName& name, ChannelConfig config) {
        return insert_if_absent(exact_, std::string(name.str()), std::move(config));
    }
    bool register_prefix_if_absent(std::string prefix, ChannelConfig config) {
        return insert_if_absent(prefixes_, std::move(prefix), std::move(config));
    }
    bool unregister_exact(const channel::ChannelName& name) { return exact_.remove(std::string(name.str())).has_value(); }
    bool unregister_prefix(const std::string& prefix) { return prefixes_.remove(prefix).has_value(); }

    // The configuration of the name (exact, else longest prefix), or none.
    std::shared_ptr<const ChannelConfig> lookup(std::string_view name) const { return resolve(name).config; }
    // The same with the prefix it came through.
    ResolvedChannelConfig resolve(std::string_view name) const;
    // The longest registered prefix of `name`, or none.
    std::optional<std::string> longest_prefix(std::string_view name) const;

    size_t exact_count() const { return exact_.len(); }
    size_t prefix_count() const { return prefixes_.len(); }

private:
    using Map = ShardedMap<std::string, std::shared_ptr<const ChannelConfig>>;
    static bool insert_if_absent(Map& map, std::string key, ChannelConfig config) {
        return map.entry(key, [&](auto& e) {
            if (e.occupied()) return false;
            e.insert(std::make_shared<const ChannelConfig>(std::move(config)));
            return true;
        });
    }
    Map exact_;
    Map prefixes_;
};

// The publish-time export table (`ChannelExports`): channel hash -> the
// subnet ids the channel is exported to.
inline std::optional<std::vector<uint32_t>> export_targets(const channel::SubnetVisibilityState& exports,
                                                           uint64_t channel_hash) {
    return exports.export_list(channel_hash);
}

// Whether one cached token still lets `subject` act with `required_scope`
// on `channel_hash` at wall second `now` under the cache's floors and skew:
// issuer key and signature, window with skew (and at most 365 days long),
// issuer generation at or above its floor, subject, scope (0 never passes),
// then the channel or the wildcard bit.
bool token_valid_for(const identity::TokenCache& cache, const identity::EntityId& subject, uint32_t required_scope,
                     uint64_t channel_hash, const identity::PermissionToken& token, uint64_t now);

// A copy of the first cached token that lets `subject` publish on
// `channel_hash` now: the exact key's list in install order, then (when the
// cache ever took one) the wildcard list. One shard read lock at a time.
std::optional<identity::PermissionToken> find_publish_token(const identity::TokenCache& cache,
                                                            const identity::EntityId& subject, uint64_t channel_hash);
std::optional<identity::PermissionToken> find_publish_token_at(const identity::TokenCache& cache,
                                                               const identity::EntityId& subject,
                                                               uint64_t channel_hash, uint64_t now);

// Removes the chain `peer` presented for `channel_hash`; what was removed.
inline std::optional<channel::SubscriberChain> evict_subscriber_chain(channel::SubscriberChains& chains, uint64_t peer,
                                                                      uint64_t channel_hash) {
    return chains.remove(channel::PeerChannel{peer, channel_hash});
}

}  // namespace zor::mesh
