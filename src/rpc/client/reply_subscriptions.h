// The reply-subscription registry: which (target, service) pairs this node
// is already subscribed to its own reply channel at, so that only the first
// call of a service to a target pays the membership round trip.
//
// Key: (target node id, XXH3-64 of the service name). Value: the service
// name (a pair counts as present only when the stored name matches byte for
// byte, so a hash collision is no false hit) and the target's session
// generation read before the accepted subscription. A new pair is refused
// while 1,024 or more are held. A target's entries leave the registry when
// its session ends (forget_target): its roster entry for us died with the
// session, and a registry that never forgot would end up refusing every new
// target for good.
#pragma once

#include "base/error.h"
#include "base/sharded_map.h"
#include "bus/adapter.h"
#include "mesh/membership/outcome.h"
#include "rpc/client/call_error.h"
#include "rt/task.h"
#include "wire/channel_key.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace zor::rpc {

class ReannounceClaims;

class ReplySubscriptionRegistry {
public:
    static constexpr std::size_t kCap = 1024;

    ReplySubscriptionRegistry();

    // The lookup of the fast path: an entry under (target, hash) holding
    // exactly `service`.
    bool is_registered(std::uint64_t target, std::uint64_t service_hash, std::string_view service) const;
    // Inserts or replaces.
    void insert(std::uint64_t target, std::uint64_t service_hash, std::string service, std::uint64_t generation);
    // Removes the entry only while it still holds `generation`.
    bool remove_if_generation(std::uint64_t target, std::uint64_t service_hash, std::uint64_t generation);
    // Removes every entry of `target`; returns how many.
    std::size_t forget_target(std::uint64_t target);
    std::size_t size() const { return map_.len(); }

private:
    struct Entry {
        std::shared_ptr<const std::string> service;
        std::uint64_t generation = 0;
    };
    ShardedMap<std::pair<std::uint64_t, std::uint64_t>, Entry> map_;
};

// What subscribing needs of the node.
class ReplySubscribeOps {
public:
    virtual ~ReplySubscribeOps() = default;
    // The target's current session generation (0 without a session).
    virtual std::uint64_t session_generation(std::uint64_t target) = 0;
    // A Subscribe of this node to `reply` at `target`, awaited.
    virtual rt::Task<Result<mesh::MembershipOutcome, bus::AdapterError>> subscribe(std::uint64_t target,
                                                                                wire::ChannelKey reply) = 0;
    // Re-announces this node's capabilities (300 s); false when it failed.
    virtual rt::Task<bool> reannounce() = 0;
    // Makes inbound events of `reply` reach the reply router (idempotent).
    virtual void index_reply_channel(const wire::ChannelKey& reply) = 0;
};

// Makes sure this node is subscribed to its reply channel for `service` at
// `target`: at once when the registry holds the pair; otherwise up to three
// Subscribes (a refusal for Unauthorized is retried after a re-announcement,
// when a claim allows one, and 8 ms, then 16 ms), the reply channel indexed,
// the pair recorded, and the target's session generation checked again.
// Every failure is NoRoute for the target.
rt::Task<Result<void, RpcCallError>> ensure_reply_subscription(std::shared_ptr<ReplySubscriptionRegistry> registry,
                                                               std::shared_ptr<ReannounceClaims> claims,
                                                               std::shared_ptr<ReplySubscribeOps> ops,
                                                               std::uint64_t target, std::string service,
                                                               wire::ChannelKey reply);

}  // namespace zor::rpc
