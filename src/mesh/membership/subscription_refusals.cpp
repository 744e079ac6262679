#include "mesh/membership/subscription_refusals.h"

#include <limits>

#include "mesh/membership/peer_strikes.h"

namespace zor::mesh {

bool SubscriptionRefusals::aged(const Refusal& r, uint64_t now_ns) const {
    const uint64_t until = saturating_deadline(r.at_ns, ttl_);
    return until != std::numeric_limits<uint64_t>::max() && now_ns >= until;
}

std::optional<channel::MembershipRejectReason> SubscriptionRefusals::replay(uint64_t peer, uint64_t nonce,
                                                                            uint64_t now_ns) {
    const Key key{peer, nonce};
    auto live = map_.read(key, [&](const Refusal& r) -> std::optional<channel::MembershipRejectReason> {
        if (aged(r, now_ns)) return std::nullopt;
        return r.reason;
    });
    if (!live) return std::nullopt;  // no entry
    if (*live) return *live;
    map_.remove_if(key, [&](const Refusal& r) { return aged(r, now_ns); });
    return std::nullopt;
}

bool SubscriptionRefusals::remember(uint64_t peer, uint64_t nonce, channel::MembershipRejectReason reason,
                                    uint64_t now_ns) {
    if (map_.len() >= capacity_) {
        sweep(now_ns);
        if (map_.len() >= capacity_) return false;
    }
    map_.insert(Key{peer, nonce}, Refusal{now_ns, reason});
    return true;
}

size_t SubscriptionRefusals::sweep(uint64_t now_ns) {
    size_t removed = 0;
    map_.retain([&](const Key&, const Refusal& r) {
        if (!aged(r, now_ns)) return true;
        ++removed;
        return false;
    });
    return removed;
}

}  // namespace zor::mesh
