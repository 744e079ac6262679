#include "mesh/announce/relayed_origins.h"

#include <algorithm>

#include "mesh/announce/intake_tables.h"
#include "mesh/capability/capability_index.h"
#include "mesh/capability_state.h"

namespace zor::mesh {

bool RelayedOrigins::over_quota(uint64_t origin, uint64_t sender) const {
    std::lock_guard lk(mu_);
    if (held_.contains(origin)) return false;
    auto it = charged_.find(sender);
    return it != charged_.end() && it->second >= per_peer_;
}

RelayedOrigins::Admission RelayedOrigins::admit(uint64_t origin, uint64_t sender, uint8_t hop, uint64_t now_ns,
                                                uint64_t hold_until_ns) {
    Admission out;
    std::lock_guard lk(mu_);
    if (auto it = held_.find(origin); it != held_.end()) {
        victims_.erase(victim_key(origin, it->second));
        it->second.hop = hop;
        it->second.received_ns = now_ns;
        it->second.hold_until_ns = std::max(it->second.hold_until_ns, hold_until_ns);
        victims_.insert(victim_key(origin, it->second));
        out.outcome = Outcome::Refreshed;
        return out;
    }
    if (auto c = charged_.find(sender); c != charged_.end() && c->second >= per_peer_) {
        out.outcome = Outcome::PeerQuota;
        return out;
    }
    if (held_.size() >= total_) {
        if (victims_.empty()) {  // a cap of 0 holds nothing
            out.outcome = Outcome::TableFull;
            return out;
        }
        const uint64_t victim = std::get<2>(*victims_.begin());
        auto v = held_.find(victim);
        if (v->second.hop < hop) {
            out.outcome = Outcome::TableFull;
            return out;
        }
        remove_locked(v);
        out.evicted.push_back(victim);
    }
    const Held h{sender, hop, now_ns, hold_until_ns};
    held_.emplace(origin, h);
    ++charged_[sender];
    victims_.insert(victim_key(origin, h));
    return out;
}

void RelayedOrigins::remove_locked(std::unordered_map<uint64_t, Held>::iterator it) {
    victims_.erase(victim_key(it->first, it->second));
    if (auto c = charged_.find(it->second.peer); c != charged_.end() && --c->second == 0) charged_.erase(c);
    held_.erase(it);
}

void RelayedOrigins::release(uint64_t origin) {
    std::lock_guard lk(mu_);
    if (auto it = held_.find(origin); it != held_.end()) remove_locked(it);
}

std::vector<uint64_t> RelayedOrigins::expire(uint64_t now_ns) {
    std::vector<uint64_t> out;
    std::lock_guard lk(mu_);
    for (auto it = held_.begin(); it != held_.end();) {
        auto next = std::next(it);
        if (it->second.hold_until_ns <= now_ns) {
            out.push_back(it->first);
            remove_locked(it);
        }
        it = next;
    }
    return out;
}

bool RelayedOrigins::holds(uint64_t origin) const {
    std::lock_guard lk(mu_);
    return held_.contains(origin);
}

size_t RelayedOrigins::size() const {
    std::lock_guard lk(mu_);
    return held_.size();
}

uint64_t RelayedOrigins::charged_to(uint64_t peer) const {
    std::lock_guard lk(mu_);
    auto it = charged_.find(peer);
    return it == charged_.end() ? 0 : it->second;
}

void drop_relayed_origin(const CapabilityState& caps, uint64_t origin, bool evicted) {
    if (caps.announcement_seen) caps.announcement_seen->forget(origin);
    if (caps.relayed_announcements) caps.relayed_announcements->remove(origin);
    if (caps.index) (void)caps.index->remove_entry(origin, 0, evicted);
}

}  // namespace zor::mesh
