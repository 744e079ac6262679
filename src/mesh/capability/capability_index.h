// CapabilityIndex: the node's capability fold. One entry per (entry id,
// announcing node), built from every capability announcement the node
// accepts (its own included) and from signed kind-1 fold records, with an
// inverted index over the entries so searches read only candidates.
//
// Shape: the house fold parts (`capability::FoldParts`) keyed by
// `capability::CapabilityKey` (`class_id` is the entry id, 0 for entries built
// from announcements; `publisher` the announcing node), holding
// `capability::CapabilityFoldRecord`, with `CapabilityIndexTables` as the
// fold's secondary index: tag text, derived capability key ("model:{}",
// "tool:{}", "gpu:present", "gpu:vendor:{}"), region and class byte, each to
// the set of entry keys carrying it.
//
// Locks: the state lock (entries, by-publisher sets) before the index lock,
// both held for writing across a whole change, so a reader never sees an
// entry without its index keys or the reverse; readers take both for reading
// and never await. The change counter is bumped once per change after both
// are released; watchers wake on it. The event observer has its own lock and
// is called with no fold lock held.
//
// Instants are steady-clock time points; an entry expires at its apply
// instant plus its TTL in seconds (60 s when the record names none), at most
// the index's TTL ceiling (the node's announcement TTL ceiling), so a record
// asking for years still leaves by local age.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/error.h"
#include "capability/announcement.h"
#include "capability/filter.h"
#include "capability/fold.h"
#include "capability/fold_record.h"
#include "mesh/islands/island_fold_handlers.h"
#include "mesh/islands/island_records.h"
#include "rt/watch.h"

namespace zor::mesh {

using capability::CapabilityFoldRecord;
using capability::CapabilityKey;

// The fold's secondary index. Every map drops a key whose set empties.
class CapabilityIndexTables {
public:
    using KeySet = std::unordered_set<CapabilityKey, capability::CapabilityKeyHash>;

    void insert(const CapabilityKey& key, const CapabilityFoldRecord& record);
    void remove(const CapabilityKey& key, const CapabilityFoldRecord& record);
    void on_removed(const CapabilityKey& key, const CapabilityFoldRecord& record) { remove(key, record); }

    // The keys of the entries that satisfy `query`: the intersection of the
    // all-of tags' sets (empty as soon as one is missing), intersected with
    // the union of each group's capability-key sets (starting from the
    // smallest union); with neither, nullopt (meaning every entry).
    std::optional<KeySet> candidates(const capability::CapabilityIndexQuery& query) const;

    const KeySet* with_tag(const std::string& tag) const;
    const KeySet* with_capability(const std::string& key) const;
    const KeySet* with_region(const std::string& region) const;
    const KeySet* with_class(uint8_t cls) const;
    size_t tag_count() const { return by_tag_.size(); }
    size_t capability_count() const { return by_capability_.size(); }

private:
    std::unordered_map<std::string, KeySet> by_tag_;
    std::unordered_map<std::string, KeySet> by_capability_;
    std::unordered_map<std::string, KeySet> by_region_;
    std::unordered_map<uint8_t, KeySet> by_class_;
};

// The derived capability keys of a record: "model:{}", "tool:{}" for each
// model and tool id among its tags, "gpu:present" and "gpu:vendor:{}" from
// its hardware summary. May repeat a key.
std::vector<std::string> record_capability_keys(const CapabilityFoldRecord& record);

// Whether the fields the index files a record under are the same: class,
// region, tags (same texts, same order) and the hardware summary.
bool index_fields_equal(const CapabilityFoldRecord& a, const CapabilityFoldRecord& b);

// One record to fold: the signed envelope's fields the fold keeps.
struct CapabilityRecord {
    uint64_t origin = 0;  // announcing node id
    uint64_t seq = 0;     // its version; 0 is refused
    std::optional<uint32_t> ttl_secs;
    CapabilityFoldRecord payload;
};

// What the fold tells its observer (kind 5 is an ownership retraction).
struct CapabilityFoldEvent {
    uint8_t kind = 0;
    std::string_view name;  // static text naming the kind
    std::string subject;
    std::string message;
};

inline constexpr uint8_t kFoldEventOwnershipRetracted = 5;

// What a best-node search asks for: a filter and four weights, each kept
// in [0, 1] (a value that is not a number counts 0), so a score is finite.
struct CapabilityRequirement {
    capability::CapabilityFilter filter;
    float prefer_more_memory = 0;
    float prefer_more_vram = 0;
    float prefer_faster_inference = 0;
    float prefer_loaded_models = 0;

    static float clamp_weight(double w);
    // 0 when the filter refuses `view`; otherwise 1 plus each positive
    // weight times its term (memory / 256 GB, VRAM / 80 GB, fastest model /
    // 1000 tokens/s, each capped at 1; the share of loaded models).
    float score(const capability::CapabilitySet& view) const;
};

// What a scoped search knows of the searching node.
struct ScopeContext {
    uint64_t local_node_id = 0;
    // Whether the node's subnet policy puts a node with these tags in the
    // local node's own subnet; empty when the node has no subnet policy.
    std::function<bool(const std::vector<std::string>& tags)> in_local_subnet;
};

class CapabilityIndex {
public:
    using Parts = capability::FoldParts<CapabilityKey, CapabilityFoldRecord, capability::CapabilityKeyHash,
                                        CapabilityIndexTables>;
    using Entry = capability::FoldEntry<CapabilityFoldRecord>;
    using Observer = std::function<void(CapabilityFoldEvent)>;

    // `entries_per_origin`: the most entries one announcing node may hold;
    // a record of a further entry id from it is refused (counted), so a peer
    // cannot grow the fold by inventing entry ids. >= 1.
    explicit CapabilityIndex(FoldClocks clocks = FoldClocks::system(),
                             std::chrono::seconds ttl_ceiling = std::chrono::seconds::max(),
                             size_t entries_per_origin = kDefaultEntriesPerOrigin);
    static constexpr size_t kDefaultEntriesPerOrigin = 1024;
    CapabilityIndex(const CapabilityIndex&) = delete;
    CapabilityIndex& operator=(const CapabilityIndex&) = delete;

    // Folds one record at the clock's instant: seq 0 is refused (and counted
    // as rejected) before any lock; an entry with the same or a higher seq
    // keeps its place (Rejected); a lower one is replaced (re-indexed only
    // when an index field changed); a new key is inserted, unless its origin
    // already holds `entries_per_origin` entries (Rejected, counted in
    // `rejected` and `over_quota`).
    Result<ApplyOutcome, capability::FoldApplyError> apply(CapabilityRecord record);
    Result<ApplyOutcome, capability::FoldApplyError> apply_at(CapabilityRecord record, capability::FoldInstant now);

    // Entry operations.
    std::optional<Entry> entry(uint64_t origin, uint64_t entry_id = 0) const;
    std::vector<Entry> entries_of(uint64_t origin) const;
    std::vector<Entry> entries() const;
    // Removes one entry (and its index keys); the removed entry, or nullopt.
    // With `evicted`, counted in the metrics as an eviction.
    std::optional<Entry> remove_entry(uint64_t origin, uint64_t entry_id = 0, bool evicted = false);
    // Every origin holding an entry, ascending.
    std::vector<uint64_t> origins() const;
    // The union of the tag texts of every entry of `origin`, in entry order
    // without repeats; nullopt when it holds none.
    std::optional<std::vector<std::string>> node_tags(uint64_t origin) const;
    size_t size() const;

    // A failed peer's entries leave the fold for the retired table (counted
    // as moved, no longer live); nothing when it holds none. Retired entries
    // past their expiry are dropped at each move, and a later record of the
    // same key takes the key back.
    size_t retire_publisher(uint64_t origin, capability::FoldInstant now);
    size_t retired_count() const;
    uint64_t moved_count() const { return moved_.load(std::memory_order_relaxed); }
    // Records refused because their origin held its most entries.
    uint64_t over_quota() const { return over_quota_.load(std::memory_order_relaxed); }

    // Node ids of the entries matching `filter`, ascending, without repeats.
    // An expired entry the sweep has not yet removed still counts.
    std::vector<uint64_t> find_nodes(const capability::CapabilityFilter& filter) const;
    // The same, keeping only entries inside `scope` (tested on each entry's
    // own tags; "same_subnet" by `ctx`).
    std::vector<uint64_t> find_nodes_scoped(const capability::CapabilityFilter& filter,
                                            const capability::ScopeFilter& scope, const ScopeContext& ctx) const;
    // The candidate with the highest score; the lowest node id among equal
    // scores; nullopt when none.
    std::optional<uint64_t> find_best_node(const CapabilityRequirement& requirement) const;
    std::optional<uint64_t> find_best_node_scoped(const CapabilityRequirement& requirement,
                                                  const capability::ScopeFilter& scope, const ScopeContext& ctx) const;

    // Clears the organisation-owned mark of `member`'s entries whose owner
    // binding names `org` at a generation below `floor`; the number of
    // entries counted (see the implementation), with a kind-5 event.
    uint64_t retract_ownership(const std::array<uint8_t, 32>& org, const std::array<uint8_t, 32>& member,
                               uint32_t floor);

    // Change signals: the observer hook (called without fold locks), and
    // the change counter every mutation advances.
    void set_observer(Observer observer);
    void emit_fold_event(std::optional<CapabilityFoldEvent> event) const;
    void signal_fold_changed() const;
    uint64_t change_version() const;
    rt::watch::Receiver<uint64_t> subscribe_changes() const;

    // One expiry pass at `now`; the number of entries removed.
    size_t sweep_expired(capability::FoldInstant now);
    // Starts the expiry sweeper in `scope`; called once, before sharing.
    void spawn_sweeper(const rt::TaskScope& scope, std::chrono::nanoseconds period = capability::kExpirySweepPeriod);

    capability::FoldCounts stats() const;
    void count_query() const;
    const Parts& parts() const { return fold_.parts; }
    const FoldClocks& clocks() const { return clocks_; }

private:
    // Under both read locks: the candidates that pass the minima and
    // `admit`, sorted and unique; with `views`, each one's node tags too.
    std::vector<uint64_t> gather(const capability::CapabilityFilter& filter,
                                 const capability::CapabilityIndexQuery& query,
                                 const std::function<bool(const CapabilityFoldRecord&, uint64_t)>& admit,
                                 std::vector<std::pair<uint64_t, std::vector<std::string>>>* views = nullptr) const;
    std::optional<std::vector<std::string>> node_tags_locked(uint64_t origin) const;  // state lock held
    std::optional<uint64_t> best_of(const CapabilityRequirement& requirement,
                                    const std::function<bool(const CapabilityFoldRecord&, uint64_t)>& admit) const;

    FoldClocks clocks_;
    std::chrono::seconds ttl_ceiling_;
    size_t entries_per_origin_;
    capability::Fold<Parts> fold_;
    std::shared_ptr<std::shared_mutex> observer_mu_ = std::make_shared<std::shared_mutex>();
    std::shared_ptr<Observer> observer_ = std::make_shared<Observer>();
    // The entries of failed peers, under the index lock.
    std::unordered_map<CapabilityKey, Entry, capability::CapabilityKeyHash> retired_;
    std::atomic<uint64_t> moved_{0};
    std::atomic<uint64_t> over_quota_{0};
};

// The dispatch's signature check of an announcement: valid only when it
// carries a signature that verifies (strict Ed25519) under its entity id
// over its signed payload; an absent signature or an entity id that is not
// a valid key is not valid.
bool announcement_signature_valid(const capability::CapabilityAnnouncement& announcement);

// Folds an accepted announcement: entry id 0, class 0, seq = its version (0
// taken as 1), TTL the remaining TTL of `capability_fold_entry`, owned under
// `owner` when given (a binding the caller derived from a verified
// certificate: mesh/announce/fold_adapter.h). Stale, duplicate and refused
// announcements leave the fold as it was; the outcome is given for callers
// that count.
std::optional<ApplyOutcome> apply_capability_announcement(CapabilityIndex& index,
                                                          const capability::CapabilityAnnouncement& announcement,
                                                          std::optional<capability::OwnerBinding> owner);
// The same without an owner binding, whatever the signature.
std::optional<ApplyOutcome> apply_capability_announcement(CapabilityIndex& index,
                                                          const capability::CapabilityAnnouncement& announcement,
                                                          bool signature_verified);

}  // namespace zor::mesh
