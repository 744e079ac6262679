// SubscriptionRefusals: the publisher's cache of refused Subscribes, so a
// retransmitted request (same peer, same nonce) gets the same answer
// without being evaluated or counted again.
//
// Shape: (peer node id, nonce) -> {monotonic instant of the refusal (ns),
// reason}, in a sharded map of at most `capacity` (4,096) entries. An entry
// is honoured until `ttl` has passed since its instant; a ttl too long to
// add to the instant keeps it for good. At capacity, a new refusal first
// sweeps every shard of aged entries and is not cached when the map is
// still full (the bound is approximate under concurrent inserts: the check
// and the insert are not one step).
#pragma once

#include <cstdint>
#include <optional>

#include <boost/functional/hash.hpp>

#include "base/duration.h"
#include "base/sharded_map.h"
#include "channel/membership.h"

namespace zor::mesh {

class SubscriptionRefusals {
public:
    static constexpr size_t kCapacity = 4096;

    explicit SubscriptionRefusals(Duration ttl, size_t capacity = kCapacity, size_t shards = 64)
        : ttl_(ttl), capacity_(capacity), map_(shards) {}

    // The cached reason while the entry is younger than the ttl; an aged
    // entry is removed and nothing is returned.
    std::optional<channel::MembershipRejectReason> replay(uint64_t peer, uint64_t nonce, uint64_t now_ns);
    // Caches the refusal (overwriting one of the same key); false when the
    // cache is full of live entries and it was not cached.
    bool remember(uint64_t peer, uint64_t nonce, channel::MembershipRejectReason reason, uint64_t now_ns);
    // Removes every aged entry; returns how many.
    size_t sweep(uint64_t now_ns);
    size_t len() const { return map_.len(); }

private:
    struct Key {
        uint64_t peer = 0;
        uint64_t nonce = 0;
        friend bool operator==(const Key&, const Key&) = default;
    };
    struct KeyHash {
        size_t operator()(const Key& k) const noexcept {
            size_t h = 0;
            boost::hash_combine(h, k.peer);
            boost::hash_combine(h, k.nonce);
            return h;
        }
    };
    struct Refusal {
        uint64_t at_ns = 0;
        channel::MembershipRejectReason reason{};
    };
    bool aged(const Refusal& r, uint64_t now_ns) const;

    Duration ttl_;
    size_t capacity_;
    ShardedMap<Key, Refusal, KeyHash> map_;
};

}  // namespace zor::mesh
