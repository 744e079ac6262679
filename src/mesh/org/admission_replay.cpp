#include "mesh/org/admission_replay.h"

#include <vector>

#include "identity/keyed_hash.h"

namespace zor::mesh {

AdmissionReplayCache::IdHash::IdHash() : key(identity::thread_hash_key()) {}

std::size_t AdmissionReplayCache::IdHash::operator()(const Id32& id) const noexcept {
    return static_cast<std::size_t>(identity::keyed_hash_bytes(key, id));
}

Result<std::shared_ptr<AdmissionReplayCache>, std::string> AdmissionReplayCache::create(
    const AdmissionReplayConfig& config) {
    if (auto why = replay_config_refusal(config)) return Err(std::move(*why));
    return std::make_shared<AdmissionReplayCache>(config);
}

AdmissionReplayCache::AdmissionReplayCache(const AdmissionReplayConfig& validated) : limits_(validated) {}

std::uint64_t AdmissionReplayCache::caller_count(const Id32& caller) const {
    auto it = callers_.find(caller);
    return it == callers_.end() ? 0 : it->second.size();
}

std::uint64_t AdmissionReplayCache::org_count_locked(const Id32& org) const {
    auto it = orgs_.find(org);
    return it == orgs_.end() ? 0 : it->second;
}

void AdmissionReplayCache::account_removed(const Entry& e) {
    --total_;
    if (auto it = orgs_.find(e.org); it != orgs_.end() && --it->second == 0) orgs_.erase(it);
    if (e.is_external && external_ > 0) --external_;
}

void AdmissionReplayCache::prune_caller(const Id32& caller, ReplayInstant now) {
    auto it = callers_.find(caller);
    if (it == callers_.end()) return;
    std::vector<Entry> removed;
    for (auto e = it->second.begin(); e != it->second.end();) {
        if (e->second.expiry <= now) {
            removed.push_back(e->second);
            e = it->second.erase(e);
        } else {
            ++e;
        }
    }
    if (it->second.empty()) callers_.erase(it);
    for (const auto& e : removed) account_removed(e);
}

void AdmissionReplayCache::prune_expired(ReplayInstant now) {
    std::vector<Entry> removed;
    for (auto c = callers_.begin(); c != callers_.end();) {
        for (auto e = c->second.begin(); e != c->second.end();) {
            if (e->second.expiry <= now) {
                removed.push_back(e->second);
                e = c->second.erase(e);
            } else {
                ++e;
            }
        }
        c = c->second.empty() ? callers_.erase(c) : std::next(c);
    }
    for (const auto& e : removed) account_removed(e);
}

ReplayVerdict AdmissionReplayCache::admit(const Id32& caller, const Id32& caller_org, const Id32& own_org,
                                          std::uint64_t call_id, const Id32& digest, ReplayInstant expiry,
                                          ReplayInstant now) {
    std::lock_guard lock(mu_);
    const bool is_external = caller_org != own_org;

    if (auto c = callers_.find(caller); c != callers_.end()) {
        if (auto e = c->second.find(call_id); e != c->second.end()) {
            Entry& old = e->second;
            if (now < old.expiry) {
                if (old.digest == digest) {
                    rejected_replayed_.fetch_add(1, std::memory_order_relaxed);
                    return ReplayVerdict::Replayed;
                }
                rejected_call_id_reused_.fetch_add(1, std::memory_order_relaxed);
                return ReplayVerdict::CallIdReused;
            }
            if (old.org == caller_org && old.is_external == is_external) {
                // Reused in place: the accounting is unchanged.
                old.expiry = expiry;
                old.digest = digest;
                return ReplayVerdict::Recorded;
            }
            prune_caller(caller, now);
        }
    }

    if (caller_count(caller) >= limits_.max_entries_per_caller) {
        prune_caller(caller, now);
        if (caller_count(caller) >= limits_.max_entries_per_caller) {
            rejected_caller_full_.fetch_add(1, std::memory_order_relaxed);
            return ReplayVerdict::CallerFull;
        }
    }

    if (is_external) {
        if (org_count_locked(caller_org) >= limits_.max_entries_per_external_org) {
            prune_expired(now);
            if (org_count_locked(caller_org) >= limits_.max_entries_per_external_org) {
                rejected_external_org_full_.fetch_add(1, std::memory_order_relaxed);
                return ReplayVerdict::ExternalOrgFull;
            }
        }
        // The configuration keeps owner_reserved_entries < max_entries.
        const std::uint64_t pool = limits_.max_entries - limits_.owner_reserved_entries;
        if (external_ >= pool) {
            prune_expired(now);
            if (external_ >= pool) {
                rejected_external_pool_full_.fetch_add(1, std::memory_order_relaxed);
                return ReplayVerdict::ExternalPoolFull;
            }
        }
    }

    if (total_ >= limits_.max_entries) {
        prune_expired(now);
        if (total_ >= limits_.max_entries) {
            rejected_cache_full_.fetch_add(1, std::memory_order_relaxed);
            return ReplayVerdict::CacheFull;
        }
    }

    callers_[caller].insert_or_assign(call_id, Entry{expiry, digest, caller_org, is_external});
    ++total_;
    ++orgs_[caller_org];
    if (is_external) ++external_;
    return ReplayVerdict::Recorded;
}

ReplayRejections AdmissionReplayCache::rejections() const {
    return ReplayRejections{
        rejected_cache_full_.load(std::memory_order_relaxed),
        rejected_caller_full_.load(std::memory_order_relaxed),
        rejected_external_org_full_.load(std::memory_order_relaxed),
        rejected_external_pool_full_.load(std::memory_order_relaxed),
        rejected_replayed_.load(std::memory_order_relaxed),
        rejected_call_id_reused_.load(std::memory_order_relaxed),
    };
}

std::uint64_t AdmissionReplayCache::total() const {
    std::lock_guard lock(mu_);
    return total_;
}

std::uint64_t AdmissionReplayCache::external() const {
    std::lock_guard lock(mu_);
    return external_;
}

std::uint64_t AdmissionReplayCache::org_count(const Id32& org) const {
    std::lock_guard lock(mu_);
    return org_count_locked(org);
}

AdmissionClock AdmissionClock::now() {
    AdmissionClock c;
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
    c.wall_nanos = ns > 0 ? static_cast<std::uint64_t>(ns) : 0;
    c.mono = std::chrono::steady_clock::now();
    return c;
}

ReplayInstant AdmissionClock::instant_for(std::uint64_t wall_nanos_at) const {
    if (wall_nanos_at <= wall_nanos) return mono;
    const std::uint64_t ahead = wall_nanos_at - wall_nanos;
    const auto room = ReplayInstant::max() - mono;  // non-negative duration
    const auto room_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(room).count();
    if (room_ns < 0 || ahead >= static_cast<std::uint64_t>(room_ns)) return ReplayInstant::max();
    return mono + std::chrono::nanoseconds(static_cast<std::int64_t>(ahead));
}

}  // namespace zor::mesh
