#include "mesh/announce/intake_tables.h"

#include <algorithm>

namespace zor::mesh {

AnnouncementSeen::Look AnnouncementSeen::look(const SeenKey& k) const {
    const auto found = map_.read(k.origin, [&](const std::vector<Copy>& copies) {
        uint64_t lowest = UINT64_MAX;
        for (const Copy& c : copies) {
            if (c.version == k.version && c.direct == k.direct) return Look::Seen;
            lowest = std::min(lowest, c.version);
        }
        return copies.size() >= kSeenCopiesPerOrigin && k.version < lowest ? Look::Superseded : Look::New;
    });
    return found.value_or(Look::New);
}

void AnnouncementSeen::record(const SeenKey& k, uint64_t now_ns, uint64_t hold_ns) {
    map_.entry(k.origin, [&](auto& e) {
        if (!e.occupied()) e.insert({});
        std::vector<Copy>& copies = e.get();
        for (Copy& c : copies) {
            if (c.version == k.version && c.direct == k.direct) {
                c.at_ns = now_ns;
                c.hold_ns = hold_ns;
                return;
            }
        }
        if (copies.size() >= kSeenCopiesPerOrigin) {
            auto lowest = std::min_element(copies.begin(), copies.end(),
                                           [](const Copy& a, const Copy& b) { return a.version < b.version; });
            copies.erase(lowest);
            count_.fetch_sub(1, std::memory_order_relaxed);
        }
        copies.push_back(Copy{k.version, k.direct, now_ns, hold_ns});
        count_.fetch_add(1, std::memory_order_relaxed);
    });
}

void AnnouncementSeen::forget(uint64_t origin) {
    if (auto gone = map_.remove(origin)) count_.fetch_sub(gone->size(), std::memory_order_relaxed);
}

size_t AnnouncementSeen::sweep(uint64_t now_ns, uint64_t lifetime_ns) {
    size_t removed = 0;
    map_.retain([&](const uint64_t&, std::vector<Copy>& copies) {
        removed += std::erase_if(copies, [&](const Copy& c) {
            const uint64_t age = now_ns > c.at_ns ? now_ns - c.at_ns : 0;
            return age >= std::max(lifetime_ns, c.hold_ns);
        });
        return !copies.empty();
    });
    count_.fetch_sub(removed, std::memory_order_relaxed);
    return removed;
}

bool relayed_copy_expired(const RelayedCopy& c, uint64_t wall_now_ns, uint64_t mono_now_ns, uint32_t ceiling_secs) {
    constexpr uint64_t kNs = 1'000'000'000;
    const uint64_t stamp = c.announcement.timestamp_ns;
    const uint64_t wall_age = wall_now_ns > stamp ? (wall_now_ns - stamp) / kNs : 0;
    const uint64_t kept_age = mono_now_ns > c.stored_at_ns ? (mono_now_ns - c.stored_at_ns) / kNs : 0;
    const uint64_t ttl = std::min(c.announcement.ttl_secs, ceiling_secs);
    return wall_age >= ttl || kept_age >= ttl;
}

bool RelayedAnnouncements::offer(const capability::CapabilityAnnouncement& copy, uint64_t now_ns) {
    return map_.entry(copy.node_id, [&](auto& e) {
        if (e.occupied() && e.get().announcement.version >= copy.version) return false;
        e.insert(RelayedCopy{copy, now_ns});
        return true;
    });
}

std::vector<std::string> RelayedAnnouncements::unexpired_json(uint64_t except, uint64_t wall_now_ns,
                                                              uint64_t mono_now_ns) const {
    std::vector<std::string> out;
    map_.for_each([&](const uint64_t& origin, const RelayedCopy& c) {
        if (origin == except || relayed_copy_expired(c, wall_now_ns, mono_now_ns, ceiling_secs_)) return;
        out.push_back(c.announcement.serialize());
    });
    return out;
}

size_t RelayedAnnouncements::sweep(uint64_t wall_now_ns, uint64_t mono_now_ns) {
    size_t removed = 0;
    map_.retain([&](const uint64_t&, const RelayedCopy& c) {
        const bool keep = !relayed_copy_expired(c, wall_now_ns, mono_now_ns, ceiling_secs_);
        if (!keep) ++removed;
        return keep;
    });
    return removed;
}

EntityBinding PeerEntities::register_peer_entity(uint64_t node_id, const identity::EntityId& entity) {
    std::lock_guard lk(mu_);
    if (auto it = peer_entity_ids_.find(node_id); it != peer_entity_ids_.end()) {
        return it->second == entity ? EntityBinding::AlreadyBound : EntityBinding::Conflict;
    }
    peer_entity_ids_.emplace(node_id, entity);
    origin_index_[identity::derive_origin_hash(entity)] = node_id;
    rebuild_directory();
    return EntityBinding::Registered;
}

void PeerEntities::rebuild_directory() {
    auto dir = std::make_shared<std::map<identity::EntityId, uint64_t>>();
    for (const auto& [node, id] : peer_entity_ids_) (*dir)[id] = node;
    directory_ = std::move(dir);
}

std::optional<identity::EntityId> PeerEntities::forget_peer(uint64_t node_id) {
    std::lock_guard lk(mu_);
    auto it = peer_entity_ids_.find(node_id);
    if (it == peer_entity_ids_.end()) return std::nullopt;
    const identity::EntityId entity = it->second;
    peer_entity_ids_.erase(it);
    const uint64_t origin = identity::derive_origin_hash(entity);
    if (auto o = origin_index_.find(origin); o != origin_index_.end() && o->second == node_id) origin_index_.erase(o);
    rebuild_directory();
    return entity;
}

std::optional<identity::EntityId> PeerEntities::get(uint64_t node_id) const {
    std::lock_guard lk(mu_);
    auto it = peer_entity_ids_.find(node_id);
    if (it == peer_entity_ids_.end()) return std::nullopt;
    return it->second;
}

std::optional<uint64_t> PeerEntities::node_of_origin(uint64_t origin_hash) const {
    std::lock_guard lk(mu_);
    auto it = origin_index_.find(origin_hash);
    if (it == origin_index_.end()) return std::nullopt;
    return it->second;
}

std::optional<uint64_t> PeerEntities::node_of_entity(const identity::EntityId& entity) const {
    std::shared_ptr<const std::map<identity::EntityId, uint64_t>> dir;
    {
        std::lock_guard lk(mu_);
        dir = directory_;
    }
    if (!dir) return std::nullopt;
    auto it = dir->find(entity);
    if (it == dir->end()) return std::nullopt;
    return it->second;
}

std::vector<std::pair<uint64_t, identity::EntityId>> PeerEntities::snapshot() const {
    std::lock_guard lk(mu_);
    return {peer_entity_ids_.begin(), peer_entity_ids_.end()};
}

}  // namespace zor::mesh
