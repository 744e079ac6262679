#include "mesh/membership/peer_strikes.h"

#include <limits>

namespace zor::mesh {

uint64_t saturating_deadline(uint64_t now_ns, Duration d) noexcept {
    const uint64_t add = d.as_nanos_saturating();
    return now_ns > std::numeric_limits<uint64_t>::max() - add ? std::numeric_limits<uint64_t>::max() : now_ns + add;
}

void PeerStrikes::record_strike(uint64_t peer, uint64_t now_ns) {
    if (settings_.limit == PeerStrikeSettings::kOff) return;
    map_.entry(peer, [&](auto& e) {
        Record& r = e.or_insert_with([] { return Record{}; });
        // A window that started `window` or longer ago is over.
        if (!r.window_start || now_ns - *r.window_start >= settings_.window.as_nanos_saturating() ||
            now_ns < *r.window_start) {
            r.window_start = now_ns;
            r.count = 0;
        }
        if (r.count < std::numeric_limits<uint16_t>::max()) ++r.count;
        if (r.count >= settings_.limit) r.blocked_until = saturating_deadline(now_ns, settings_.block);
    });
}

bool PeerStrikes::is_blocked(uint64_t peer, uint64_t now_ns) {
    if (settings_.limit == PeerStrikeSettings::kOff) return false;
    bool blocked = false;
    map_.write(peer, [&](Record& r) {
        if (!r.blocked_until) return;
        // UINT64_MAX is "blocked for good": no instant reaches it.
        if (now_ns < *r.blocked_until || *r.blocked_until == std::numeric_limits<uint64_t>::max()) {
            blocked = true;
            return;
        }
        r = Record{};
    });
    return blocked;
}

}  // namespace zor::mesh
