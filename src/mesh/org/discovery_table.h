// The organisation discovery table: the organisation-scoped announcements
// this node accepted, keyed by (audience, provider), from which
// organisation calls find providers by capability digest or by provider.
//
// An entry's content is valid until its soft expiry; after that a sweep
// tombstones it (payload dropped, indexes cleared, key and audience count
// kept) and removes it at its hard expiry (the largest expiry ever stored
// under its key). Every change to what the indexes hold raises the table's
// generation (all audiences; owner audiences separately) and accumulates
// the digests that changed, at most 256 before it collapses to "everything".
#pragma once

#include <array>
#include <atomic>
#include <compare>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "rt/sync.h"
#include "rt/task.h"

namespace zor::mesh {

using Digest32 = std::array<std::uint8_t, 32>;

enum class AudienceKind : std::uint8_t { Owner = 1, Grant = 2 };

struct AudienceKey {
    AudienceKind kind = AudienceKind::Owner;
    Digest32 scope{};    // owner: the organisation id; grant: the grant id
    Digest32 binding{};  // the discovery binding
    friend auto operator<=>(const AudienceKey&, const AudienceKey&) = default;
};

struct OrgEntryKey {
    AudienceKey audience;
    Digest32 provider{};
    friend auto operator<=>(const OrgEntryKey&, const OrgEntryKey&) = default;
};

struct OrgDiscoveryEntry {
    std::optional<std::vector<std::uint8_t>> payload;  // absent once tombstoned
    Digest32 provider{};
    Digest32 provider_org{};
    std::uint64_t announce_version = 0;
    std::uint64_t expires_at = 0;  // the effective expiry
    std::uint32_t cert_generation = 0;
    std::optional<std::array<std::uint8_t, 64>> grant_signature;
    AudienceKey audience;
    std::uint64_t newest_version = 0;
    std::uint64_t soft_expiry = 0;
    std::uint64_t hard_expiry = 0;
};

// Outcome counters, each raised once per counted call.
struct ScopedAnnouncementStats {
    std::atomic<std::uint64_t> inserted{0};
    std::atomic<std::uint64_t> replaced{0};
    std::atomic<std::uint64_t> not_newer{0};
    std::atomic<std::uint64_t> reserved{0};
    std::atomic<std::uint64_t> full{0};
    std::atomic<std::uint64_t> too_many_capabilities{0};
    std::atomic<std::uint64_t> rejected{0};
    std::atomic<std::uint64_t> stale{0};
};

// Digests that changed since a reader last took them.
struct PendingChanges {
    bool everything = false;
    std::set<Digest32> digests;  // meaningful when not everything
    bool empty() const { return !everything && digests.empty(); }
    friend bool operator==(const PendingChanges&, const PendingChanges&) = default;
};

enum class CommitOutcome : std::uint8_t { Inserted, Replaced, NotNewer, Full, TooManyCapabilities };

struct OrgDiscoveryLimits {
    std::size_t owner_entries = 8192;
    std::size_t grant_entries = 7168;
    std::size_t per_audience = 1024;
    std::size_t max_capabilities = 64;
    std::size_t pending = 256;
};

// The commit lock and the watch on the all-audience generation.
struct OrgDiscoveryNotifier {
    std::mutex commit_lock;
    std::atomic<std::uint64_t> published{0};
    rt::Notify changed;

    void publish(std::uint64_t before, std::uint64_t after) {
        if (before == after) return;
        published.store(after);
        changed.notify_waiters();
    }
};

class OrgDiscoveryTable {
public:
    explicit OrgDiscoveryTable(OrgDiscoveryLimits limits = {}) : limits_(limits) {}

    // Inserts or replaces one accepted announcement. `digests` are sorted and
    // distinct. `grant_bound` tells whether a grant id is still bound (the
    // orphan eviction's test).
    CommitOutcome commit(const OrgEntryKey& key, OrgDiscoveryEntry entry, std::vector<Digest32> digests,
                         std::uint64_t now, const std::function<bool(const Digest32&)>& grant_bound);
    // The expiry sweep at `now`: tombstones passed soft expiries, removes
    // passed hard expiries. The number of entries tombstoned.
    std::size_t expire(std::uint64_t now);

    std::uint64_t generation() const;
    std::uint64_t owner_generation() const;
    bool generation_exhausted() const;
    PendingChanges take_pending(bool owner_only);
    // The earliest soft expiry of an entry with a payload and a digest.
    std::optional<std::uint64_t> next_expiry() const;

    std::size_t size() const;
    std::size_t audience_count(const AudienceKey& audience) const;
    std::optional<OrgDiscoveryEntry> entry(const OrgEntryKey& key) const;
    std::vector<OrgEntryKey> by_capability(const Digest32& digest) const;
    std::vector<OrgEntryKey> by_provider(const Digest32& provider) const;
    std::vector<Digest32> capabilities(const OrgEntryKey& key) const;

private:
    struct Changes {
        std::set<Digest32> all;
        std::set<Digest32> owner;
    };
    void sweep_locked(std::uint64_t now, std::vector<OrgEntryKey>& changed);
    void evict_orphans_locked(std::size_t limit, const std::function<bool(const Digest32&)>& grant_bound,
                              std::vector<OrgEntryKey>& changed);
    void remove_locked(std::map<OrgEntryKey, OrgDiscoveryEntry>::iterator it);
    void unindex_locked(const OrgEntryKey& key, Changes& changes);
    void index_locked(const OrgEntryKey& key, const OrgDiscoveryEntry& e, std::vector<Digest32> digests,
                      Changes& changes);
    void bump_locked(const Changes& changes);

    const OrgDiscoveryLimits limits_;
    mutable std::mutex mu_;
    std::map<OrgEntryKey, OrgDiscoveryEntry> entries_;
    std::map<AudienceKey, std::uint64_t> audience_counts_;
    std::map<OrgEntryKey, std::shared_ptr<const std::vector<Digest32>>> caps_;
    std::map<Digest32, std::set<OrgEntryKey>> by_provider_;
    std::map<Digest32, std::set<OrgEntryKey>> by_capability_;
    std::map<OrgEntryKey, std::uint64_t> expiry_index_;
    PendingChanges pending_all_;
    PendingChanges pending_owner_;
    std::uint64_t generation_ = 0;
    std::uint64_t owner_generation_ = 0;
    bool exhausted_ = false;
};

// The sweep step: expiry under the commit lock, the generation published
// after the table's mutex is released.
void sweep_org_discovery(OrgDiscoveryTable& table, OrgDiscoveryNotifier& notifier, std::uint64_t now);

// Sleeps until the table's earliest expiry (re-read whenever the published
// generation changes) and sweeps; ends at `stop`.
rt::Task<void> org_discovery_expiry_loop(std::shared_ptr<OrgDiscoveryTable> table,
                                         std::shared_ptr<OrgDiscoveryNotifier> notifier, rt::CancellationToken stop);

}  // namespace zor::mesh
