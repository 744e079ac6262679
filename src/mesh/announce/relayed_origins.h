// RelayedOrigins: the origins this node knows only through other peers'
// copies of their announcements, each charged to the sending peer whose copy
// first brought it in. It is what bounds the tables a hostile peer could fill
// with announcements signed by fresh keys: the capability fold's entries of
// relayed origins, their accepted-copy records and relayed copies (and so the
// replay to new peers) exist only for origins held here, and leave with them.
//
//   held      origin -> {charged peer, hop count of its latest accepted copy,
//                        receipt instant of that copy, end of its hold}
//   charged   peer -> number of held origins charged to it (no zero counts)
//   victims   (hop count descending, receipt ascending, origin): the
//             eviction order, farthest then oldest first
//
// Invariants under the one lock: `victims` lists exactly the held origins
// with their current hop count and receipt; `charged` sums to the number
// held; no peer is charged more than its quota; at most `total` are held.
//
// An origin's hold lasts as long as anything of it may stay in the other
// tables (the honoured TTL plus the clock skew, at least the accepted-copy
// lifetime), so its quota slot is freed only once nothing of it remains.
// Directly connected peers and the node itself are never held: their entries
// are neither charged nor evicted. Monotonic instants, nanoseconds.
#pragma once

#include <cstdint>
#include <mutex>
#include <set>
#include <tuple>
#include <unordered_map>
#include <vector>

namespace zor::mesh {

struct CapabilityState;

class RelayedOrigins {
public:
    enum class Outcome : uint8_t { Admitted, Refreshed, PeerQuota, TableFull };
    struct Admission {
        Outcome outcome = Outcome::Admitted;
        std::vector<uint64_t> evicted;  // origins that left to make room
        bool accepted() const { return outcome == Outcome::Admitted || outcome == Outcome::Refreshed; }
    };

    RelayedOrigins(uint64_t per_peer, uint64_t total) : per_peer_(per_peer), total_(total) {}

    // Whether a copy of `origin` from `sender` would be refused for the
    // sender's quota (the origin is new and the sender used its quota up):
    // the cheap look taken before any signature work.
    bool over_quota(uint64_t origin, uint64_t sender) const;
    // Holds `origin` (or refreshes it: the hop count and receipt of this
    // copy, the later hold end), charging a new one to `sender`. At the total
    // cap the first victim is evicted when it is no nearer than this copy,
    // else the copy is refused.
    Admission admit(uint64_t origin, uint64_t sender, uint8_t hop, uint64_t now_ns, uint64_t hold_until_ns);
    // The origin turned out to be a directly connected peer: no longer held
    // (its entries stay, now as a direct peer's).
    void release(uint64_t origin);
    // Removes the origins whose hold ended at or before `now_ns`; returns them.
    std::vector<uint64_t> expire(uint64_t now_ns);

    bool holds(uint64_t origin) const;
    size_t size() const;
    uint64_t charged_to(uint64_t peer) const;
    uint64_t per_peer() const { return per_peer_; }
    uint64_t total() const { return total_; }

private:
    struct Held {
        uint64_t peer = 0;
        uint8_t hop = 0;
        uint64_t received_ns = 0;
        uint64_t hold_until_ns = 0;
    };
    // Farthest first, then oldest, then by origin for a total order.
    using VictimKey = std::tuple<int, uint64_t, uint64_t>;  // (-hop, received, origin)
    static VictimKey victim_key(uint64_t origin, const Held& h) { return {-int(h.hop), h.received_ns, origin}; }
    void remove_locked(std::unordered_map<uint64_t, Held>::iterator it);

    const uint64_t per_peer_;
    const uint64_t total_;
    mutable std::mutex mu_;
    std::unordered_map<uint64_t, Held> held_;        // guarded by mu_
    std::unordered_map<uint64_t, uint64_t> charged_;  // guarded by mu_
    std::set<VictimKey> victims_;                      // guarded by mu_
};

// Removes what the node keeps of a relayed origin that left the held set:
// its accepted-copy records, its relayed copy and its announcement's fold
// entry (counted as evicted in the fold's metrics when `evicted`).
void drop_relayed_origin(const CapabilityState& caps, uint64_t origin, bool evicted);

}  // namespace zor::mesh
