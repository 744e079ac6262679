#include "mesh/org/discovery_table.h"
#include "base/duration.h"

#include <algorithm>
#include <chrono>

#include "rt/select.h"
#include "rt/time.h"

namespace zor::mesh {

namespace {

constexpr std::uint64_t kGenerationCeiling = UINT64_MAX - 1;

void merge_pending(PendingChanges& p, const std::set<Digest32>& digests, std::size_t cap) {
    if (p.everything) return;
    p.digests.insert(digests.begin(), digests.end());
    if (p.digests.size() > cap) {
        p.everything = true;
        p.digests.clear();
    }
}

}  // namespace

void OrgDiscoveryTable::remove_locked(std::map<OrgEntryKey, OrgDiscoveryEntry>::iterator it) {
    const auto c = audience_counts_.find(it->first.audience);
    if (c != audience_counts_.end() && --c->second == 0) audience_counts_.erase(c);
    entries_.erase(it);
}

void OrgDiscoveryTable::unindex_locked(const OrgEntryKey& key, Changes& changes) {
    if (const auto it = caps_.find(key); it != caps_.end()) {
        for (const auto& d : *it->second) {
            changes.all.insert(d);
            if (key.audience.kind == AudienceKind::Owner) changes.owner.insert(d);
            if (auto b = by_capability_.find(d); b != by_capability_.end()) {
                b->second.erase(key);
                if (b->second.empty()) by_capability_.erase(b);
            }
        }
        caps_.erase(it);
    }
    if (auto p = by_provider_.find(key.provider); p != by_provider_.end()) {
        p->second.erase(key);
        if (p->second.empty()) by_provider_.erase(p);
    }
    expiry_index_.erase(key);
}

void OrgDiscoveryTable::index_locked(const OrgEntryKey& key, const OrgDiscoveryEntry& e,
                                     std::vector<Digest32> digests, Changes& changes) {
    for (const auto& d : digests) {
        changes.all.insert(d);
        if (key.audience.kind == AudienceKind::Owner) changes.owner.insert(d);
        by_capability_[d].insert(key);
    }
    by_provider_[key.provider].insert(key);
    if (!digests.empty()) expiry_index_[key] = e.expires_at;
    caps_[key] = std::make_shared<const std::vector<Digest32>>(std::move(digests));
}

void OrgDiscoveryTable::bump_locked(const Changes& changes) {
    auto bump = [&](std::uint64_t& g) {
        if (g >= kGenerationCeiling) {
            g = UINT64_MAX;
            exhausted_ = true;
        } else {
            ++g;
        }
    };
    if (!changes.all.empty()) {
        bump(generation_);
        merge_pending(pending_all_, changes.all, limits_.pending);
    }
    if (!changes.owner.empty()) {
        bump(owner_generation_);
        merge_pending(pending_owner_, changes.owner, limits_.pending);
    }
}

void OrgDiscoveryTable::sweep_locked(std::uint64_t now, std::vector<OrgEntryKey>& changed) {
    for (auto it = entries_.begin(); it != entries_.end();) {
        auto& e = it->second;
        if (e.payload && e.soft_expiry <= now) {
            e.payload.reset();
            changed.push_back(it->first);
        }
        if (e.hard_expiry <= now) {
            remove_locked(it++);
        } else {
            ++it;
        }
    }
}

void OrgDiscoveryTable::evict_orphans_locked(std::size_t limit,
                                             const std::function<bool(const Digest32&)>& grant_bound,
                                             std::vector<OrgEntryKey>& changed) {
    // Tombstoned orphans first (they were reported when tombstoned), then
    // live ones (reported now).
    for (const bool live : {false, true}) {
        for (auto it = entries_.begin(); it != entries_.end() && entries_.size() >= limit;) {
            const bool orphan = it->first.audience.kind == AudienceKind::Grant &&
                                it->second.payload.has_value() == live && !grant_bound(it->first.audience.scope);
            if (!orphan) {
                ++it;
                continue;
            }
            if (live) changed.push_back(it->first);
            remove_locked(it++);
        }
    }
}

CommitOutcome OrgDiscoveryTable::commit(const OrgEntryKey& key, OrgDiscoveryEntry entry, std::vector<Digest32> digests,
                                        std::uint64_t now, const std::function<bool(const Digest32&)>& grant_bound) {
    std::lock_guard lock(mu_);
    if (digests.size() > limits_.max_capabilities) return CommitOutcome::TooManyCapabilities;

    std::vector<OrgEntryKey> changed;
    CommitOutcome outcome = CommitOutcome::Full;
    const bool owner = key.audience.kind == AudienceKind::Owner;
    if (auto it = entries_.find(key); it != entries_.end()) {
        if (entry.announce_version <= it->second.newest_version) return CommitOutcome::NotNewer;
        const std::uint64_t hard = std::max(it->second.hard_expiry, entry.expires_at);
        entry.newest_version = entry.announce_version;
        entry.soft_expiry = entry.expires_at;
        entry.hard_expiry = hard;
        it->second = std::move(entry);
        outcome = CommitOutcome::Replaced;
    } else {
        const std::size_t limit = owner ? limits_.owner_entries : limits_.grant_entries;
        if (entries_.size() >= limit) {
            sweep_locked(now, changed);
            if (entries_.size() >= limit) evict_orphans_locked(limit, grant_bound, changed);
            if (entries_.size() >= limit) outcome = CommitOutcome::Full;
        }
        if (entries_.size() < limit) {
            auto count = [&] {
                const auto c = audience_counts_.find(key.audience);
                return c == audience_counts_.end() ? std::uint64_t{0} : c->second;
            };
            if (count() >= limits_.per_audience) {
                sweep_locked(now, changed);
                if (count() >= limits_.per_audience) outcome = CommitOutcome::Full;
            }
            if (count() < limits_.per_audience) {
                entry.newest_version = entry.announce_version;
                entry.soft_expiry = entry.expires_at;
                entry.hard_expiry = entry.expires_at;
                entries_.emplace(key, std::move(entry));
                ++audience_counts_[key.audience];
                outcome = CommitOutcome::Inserted;
            }
        }
    }

    Changes changes;
    for (const auto& k : changed) unindex_locked(k, changes);
    if (outcome == CommitOutcome::Inserted || outcome == CommitOutcome::Replaced) {
        if (outcome == CommitOutcome::Replaced) unindex_locked(key, changes);
        index_locked(key, entries_.at(key), std::move(digests), changes);
    }
    bump_locked(changes);
    return outcome;
}

std::size_t OrgDiscoveryTable::expire(std::uint64_t now) {
    std::lock_guard lock(mu_);
    std::vector<OrgEntryKey> changed;
    sweep_locked(now, changed);
    Changes changes;
    for (const auto& k : changed) unindex_locked(k, changes);
    bump_locked(changes);
    return changed.size();
}

std::uint64_t OrgDiscoveryTable::generation() const {
    std::lock_guard lock(mu_);
    return generation_;
}

std::uint64_t OrgDiscoveryTable::owner_generation() const {
    std::lock_guard lock(mu_);
    return owner_generation_;
}

bool OrgDiscoveryTable::generation_exhausted() const {
    std::lock_guard lock(mu_);
    return exhausted_;
}

PendingChanges OrgDiscoveryTable::take_pending(bool owner_only) {
    std::lock_guard lock(mu_);
    return std::exchange(owner_only ? pending_owner_ : pending_all_, PendingChanges{});
}

std::optional<std::uint64_t> OrgDiscoveryTable::next_expiry() const {
    std::lock_guard lock(mu_);
    std::optional<std::uint64_t> best;
    for (const auto& [k, at] : expiry_index_) {
        if (!best || at < *best) best = at;
    }
    return best;
}

std::size_t OrgDiscoveryTable::size() const {
    std::lock_guard lock(mu_);
    return entries_.size();
}

std::size_t OrgDiscoveryTable::audience_count(const AudienceKey& audience) const {
    std::lock_guard lock(mu_);
    const auto it = audience_counts_.find(audience);
    return it == audience_counts_.end() ? 0 : static_cast<std::size_t>(it->second);
}

std::optional<OrgDiscoveryEntry> OrgDiscoveryTable::entry(const OrgEntryKey& key) const {
    std::lock_guard lock(mu_);
    const auto it = entries_.find(key);
    if (it == entries_.end()) return std::nullopt;
    return it->second;
}

std::vector<OrgEntryKey> OrgDiscoveryTable::by_capability(const Digest32& digest) const {
    std::lock_guard lock(mu_);
    const auto it = by_capability_.find(digest);
    if (it == by_capability_.end()) return {};
    return {it->second.begin(), it->second.end()};
}

std::vector<OrgEntryKey> OrgDiscoveryTable::by_provider(const Digest32& provider) const {
    std::lock_guard lock(mu_);
    const auto it = by_provider_.find(provider);
    if (it == by_provider_.end()) return {};
    return {it->second.begin(), it->second.end()};
}

std::vector<Digest32> OrgDiscoveryTable::capabilities(const OrgEntryKey& key) const {
    std::lock_guard lock(mu_);
    const auto it = caps_.find(key);
    if (it == caps_.end()) return {};
    return *it->second;
}

void sweep_org_discovery(OrgDiscoveryTable& table, OrgDiscoveryNotifier& notifier, std::uint64_t now) {
    std::lock_guard commit(notifier.commit_lock);
    const auto before = table.generation();
    table.expire(now);
    notifier.publish(before, table.generation());
}

rt::Task<void> org_discovery_expiry_loop(std::shared_ptr<OrgDiscoveryTable> table,
                                         std::shared_ptr<OrgDiscoveryNotifier> notifier, rt::CancellationToken stop) {
    for (;;) {
        auto ticket = notifier->changed.ticket();
        if (stop.is_cancelled()) co_return;
        const auto next = table->next_expiry();
        const auto now = std::chrono::system_clock::now().time_since_epoch();
        if (!next) {
            auto wait = rt::select(rt::on_cancelled(stop), rt::NotifiedBranch{notifier->changed, ticket});
            (void)co_await std::move(wait);
            continue;
        }
        const auto due = std::chrono::seconds(*next);
        if (due <= now) {
            sweep_org_discovery(*table, *notifier, wall_secs());
            continue;
        }
        const auto remaining = std::chrono::duration_cast<std::chrono::nanoseconds>(due - now);
        auto wait = rt::select(rt::on_cancelled(stop), rt::NotifiedBranch{notifier->changed, ticket},
                               rt::on_sleep(Duration::from_nanos(remaining.count())));
        (void)co_await std::move(wait);
    }
}

}  // namespace zor::mesh
