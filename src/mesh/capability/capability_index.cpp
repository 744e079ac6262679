#include "mesh/capability/capability_index.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include "base/hex.h"
#include "capability/capability_set.h"
#include "identity/entity.h"
#include "mesh/capability/fold_entry.h"

namespace zor::mesh {

namespace {

using KeySet = CapabilityIndexTables::KeySet;

void post(std::unordered_map<std::string, KeySet>& map, const std::string& k, const CapabilityKey& key) {
    map[k].insert(key);
}

template <class M, class K>
void unpost(M& map, const K& k, const CapabilityKey& key) {
    auto it = map.find(k);
    if (it == map.end()) return;
    it->second.erase(key);
    if (it->second.empty()) map.erase(it);
}

template <class M, class K>
const KeySet* lookup(const M& map, const K& k) {
    auto it = map.find(k);
    return it == map.end() ? nullptr : &it->second;
}

KeySet intersect(const KeySet& a, const KeySet& b) {
    const KeySet& small = a.size() <= b.size() ? a : b;
    const KeySet& large = a.size() <= b.size() ? b : a;
    KeySet out;
    for (const auto& k : small)
        if (large.contains(k)) out.insert(k);
    return out;
}

}  // namespace

std::vector<std::string> record_capability_keys(const CapabilityFoldRecord& record) {
    std::optional<capability::IndexHardwareSummary> hw;
    if (record.hardware) hw = capability::IndexHardwareSummary{record.hardware->gpu_vendor, record.hardware->gpu_count};
    return capability::derived_index_keys(record.tags, hw);
}

bool index_fields_equal(const CapabilityFoldRecord& a, const CapabilityFoldRecord& b) {
    return a.state == b.state && a.region == b.region && a.tags == b.tags && a.hardware == b.hardware;
}

void CapabilityIndexTables::insert(const CapabilityKey& key, const CapabilityFoldRecord& record) {
    for (const auto& t : record.tags) post(by_tag_, t, key);
    for (const auto& c : record_capability_keys(record)) post(by_capability_, c, key);
    if (record.region) post(by_region_, *record.region, key);
    by_class_[record.state].insert(key);
}

void CapabilityIndexTables::remove(const CapabilityKey& key, const CapabilityFoldRecord& record) {
    for (const auto& t : record.tags) unpost(by_tag_, t, key);
    for (const auto& c : record_capability_keys(record)) unpost(by_capability_, c, key);
    if (record.region) unpost(by_region_, *record.region, key);
    unpost(by_class_, record.state, key);
}

const KeySet* CapabilityIndexTables::with_tag(const std::string& tag) const { return lookup(by_tag_, tag); }
const KeySet* CapabilityIndexTables::with_capability(const std::string& k) const { return lookup(by_capability_, k); }
const KeySet* CapabilityIndexTables::with_region(const std::string& r) const { return lookup(by_region_, r); }
const KeySet* CapabilityIndexTables::with_class(uint8_t c) const { return lookup(by_class_, c); }

std::optional<KeySet> CapabilityIndexTables::candidates(const capability::CapabilityIndexQuery& q) const {
    if (q.all_tags.empty() && q.tag_groups.empty()) return std::nullopt;
    std::optional<KeySet> acc;
    if (!q.all_tags.empty()) {
        // Start from the smallest tag set; a missing tag empties the result.
        std::vector<const KeySet*> sets;
        for (const auto& t : q.all_tags) {
            const KeySet* s = with_tag(t);
            if (!s) return KeySet{};
            sets.push_back(s);
        }
        std::sort(sets.begin(), sets.end(), [](const KeySet* a, const KeySet* b) { return a->size() < b->size(); });
        acc = *sets.front();
        for (size_t i = 1; i < sets.size() && !acc->empty(); ++i) acc = intersect(*acc, *sets[i]);
        if (acc->empty()) return acc;
    }
    std::vector<KeySet> unions;
    unions.reserve(q.tag_groups.size());
    for (const auto& group : q.tag_groups) {
        KeySet u;
        for (const auto& k : group)
            if (const KeySet* s = with_capability(k)) u.insert(s->begin(), s->end());
        if (u.empty()) return KeySet{};
        unions.push_back(std::move(u));
    }
    std::sort(unions.begin(), unions.end(), [](const KeySet& a, const KeySet& b) { return a.size() < b.size(); });
    for (auto& u : unions) {
        if (!acc) {
            acc = std::move(u);
        } else {
            acc = intersect(*acc, u);
        }
        if (acc->empty()) break;
    }
    return acc;
}

CapabilityIndex::CapabilityIndex(FoldClocks clocks, std::chrono::seconds ttl_ceiling, size_t entries_per_origin)
    : clocks_(std::move(clocks)), ttl_ceiling_(ttl_ceiling), entries_per_origin_(std::max<size_t>(entries_per_origin, 1)) {}

Result<ApplyOutcome, capability::FoldApplyError> CapabilityIndex::apply(CapabilityRecord record) {
    return apply_at(std::move(record), clocks_.mono());
}

Result<ApplyOutcome, capability::FoldApplyError> CapabilityIndex::apply_at(CapabilityRecord record,
                                                                           capability::FoldInstant now) {
    auto& metrics = *fold_.parts.metrics;
    if (record.seq == 0) {
        metrics.rejected.fetch_add(1, std::memory_order_relaxed);
        return Err(capability::FoldApplyError{capability::FoldApplyError::Kind::InvalidGeneration, record.origin});
    }
    const CapabilityKey key{record.payload.class_id, record.origin};
    ApplyOutcome outcome;
    {
        std::unique_lock<std::shared_mutex> wr(fold_.parts.state->mu);
        std::unique_lock<std::shared_mutex> iw(fold_.parts.index->mu);
        auto& st = fold_.parts.state->value;
        auto& index = fold_.parts.index->value;
        auto it = st.entries.find(key);
        if (it != st.entries.end() && it->second.generation >= record.seq) {
            metrics.rejected.fetch_add(1, std::memory_order_relaxed);
            return ApplyOutcome::Rejected;
        }
        if (it == st.entries.end()) {
            auto held = st.by_publisher.find(record.origin);
            if (held != st.by_publisher.end() && held->second.size() >= entries_per_origin_) {
                metrics.rejected.fetch_add(1, std::memory_order_relaxed);
                over_quota_.fetch_add(1, std::memory_order_relaxed);
                return ApplyOutcome::Rejected;
            }
        }
        const bool reindex = it == st.entries.end() || !index_fields_equal(it->second.record, record.payload);
        if (it != st.entries.end() && reindex) index.remove(key, it->second.record);
        if (reindex) index.insert(key, record.payload);
        Entry entry{std::move(record.payload), record.origin, record.seq, now,
                    capability::fold_expiry(now, record.ttl_secs, capability::kCapabilityFoldDefaultTtl, ttl_ceiling_)};
        outcome = capability::store_entry(st, metrics, key, std::move(entry)) ? ApplyOutcome::Replaced
                                                                             : ApplyOutcome::Inserted;
        retired_.erase(key);
    }
    fold_.parts.changes->bump();
    return outcome;
}

std::optional<CapabilityIndex::Entry> CapabilityIndex::entry(uint64_t origin, uint64_t entry_id) const {
    std::shared_lock<std::shared_mutex> rd(fold_.parts.state->mu);
    const auto& entries = fold_.parts.state->value.entries;
    auto it = entries.find(CapabilityKey{entry_id, origin});
    if (it == entries.end()) return std::nullopt;
    return it->second;
}

std::vector<CapabilityIndex::Entry> CapabilityIndex::entries_of(uint64_t origin) const {
    std::shared_lock<std::shared_mutex> rd(fold_.parts.state->mu);
    const auto& st = fold_.parts.state->value;
    std::vector<Entry> out;
    auto it = st.by_publisher.find(origin);
    if (it == st.by_publisher.end()) return out;
    for (const auto& key : it->second)
        if (auto e = st.entries.find(key); e != st.entries.end()) out.push_back(e->second);
    std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.record.class_id < b.record.class_id; });
    return out;
}

std::vector<CapabilityIndex::Entry> CapabilityIndex::entries() const {
    std::shared_lock<std::shared_mutex> rd(fold_.parts.state->mu);
    std::vector<Entry> out;
    out.reserve(fold_.parts.state->value.entries.size());
    for (const auto& [key, e] : fold_.parts.state->value.entries) out.push_back(e);
    return out;
}

std::optional<CapabilityIndex::Entry> CapabilityIndex::remove_entry(uint64_t origin, uint64_t entry_id, bool evicted) {
    const CapabilityKey key{entry_id, origin};
    std::optional<Entry> removed;
    {
        std::unique_lock<std::shared_mutex> wr(fold_.parts.state->mu);
        std::unique_lock<std::shared_mutex> iw(fold_.parts.index->mu);
        auto& st = fold_.parts.state->value;
        auto it = st.entries.find(key);
        if (it == st.entries.end()) return std::nullopt;
        removed = std::move(it->second);
        st.entries.erase(it);
        st.unlink_publisher(key, removed->publisher);
        fold_.parts.index->value.remove(key, removed->record);
        fold_.parts.metrics->live.fetch_sub(1, std::memory_order_relaxed);
        if (evicted) fold_.parts.metrics->evicted.fetch_add(1, std::memory_order_relaxed);
    }
    fold_.parts.changes->bump();
    return removed;
}

size_t CapabilityIndex::retire_publisher(uint64_t origin, capability::FoldInstant now) {
    size_t moved = 0;
    {
        std::unique_lock<std::shared_mutex> wr(fold_.parts.state->mu);
        std::unique_lock<std::shared_mutex> iw(fold_.parts.index->mu);
        auto& st = fold_.parts.state->value;
        auto pub = st.by_publisher.find(origin);
        if (pub == st.by_publisher.end()) return 0;
        // Retired entries past their expiry go first: the table holds only
        // what could still be told about.
        std::erase_if(retired_, [&](const auto& kv) { return kv.second.expires_at <= now; });
        auto keys = std::move(pub->second);
        st.by_publisher.erase(pub);
        for (const auto& key : keys) {
            auto it = st.entries.find(key);
            if (it == st.entries.end()) continue;
            fold_.parts.index->value.remove(key, it->second.record);
            retired_.insert_or_assign(key, std::move(it->second));
            st.entries.erase(it);
            fold_.parts.metrics->live.fetch_sub(1, std::memory_order_relaxed);
            ++moved;
        }
        moved_.fetch_add(moved, std::memory_order_relaxed);
    }
    if (moved > 0) fold_.parts.changes->bump();
    return moved;
}

size_t CapabilityIndex::retired_count() const {
    std::shared_lock<std::shared_mutex> rd(fold_.parts.state->mu);
    std::shared_lock<std::shared_mutex> ir(fold_.parts.index->mu);
    return retired_.size();
}

std::vector<uint64_t> CapabilityIndex::origins() const {
    std::vector<uint64_t> out;
    {
        std::shared_lock<std::shared_mutex> rd(fold_.parts.state->mu);
        out.reserve(fold_.parts.state->value.by_publisher.size());
        for (const auto& [origin, keys] : fold_.parts.state->value.by_publisher) out.push_back(origin);
    }
    std::sort(out.begin(), out.end());
    return out;
}

std::optional<std::vector<std::string>> CapabilityIndex::node_tags(uint64_t origin) const {
    std::shared_lock<std::shared_mutex> rd(fold_.parts.state->mu);
    return node_tags_locked(origin);
}

std::optional<std::vector<std::string>> CapabilityIndex::node_tags_locked(uint64_t origin) const {
    const auto& st = fold_.parts.state->value;
    auto pub = st.by_publisher.find(origin);
    if (pub == st.by_publisher.end()) return std::nullopt;
    std::vector<const Entry*> es;
    for (const auto& key : pub->second)
        if (auto it = st.entries.find(key); it != st.entries.end()) es.push_back(&it->second);
    if (es.empty()) return std::nullopt;
    std::sort(es.begin(), es.end(), [](const Entry* a, const Entry* b) { return a->record.class_id < b->record.class_id; });
    std::vector<std::string> out;
    std::unordered_set<std::string_view> seen;
    for (const Entry* e : es)
        for (const auto& t : e->record.tags)
            if (seen.insert(t).second) out.push_back(t);
    return out;
}

size_t CapabilityIndex::size() const {
    std::shared_lock<std::shared_mutex> rd(fold_.parts.state->mu);
    return fold_.parts.state->value.entries.size();
}

namespace {

uint32_t memory_of(const CapabilityFoldRecord& r) { return r.hardware && r.hardware->memory_gb ? *r.hardware->memory_gb : 0; }
uint32_t vram_of(const CapabilityFoldRecord& r) { return r.hardware && r.hardware->vram_gb ? *r.hardware->vram_gb : 0; }

bool passes_minima(const capability::CapabilityFilter& f, const CapabilityFoldRecord& r) {
    if (f.min_memory_gb && memory_of(r) < *f.min_memory_gb) return false;
    if (f.min_vram_gb && vram_of(r) < *f.min_vram_gb) return false;
    return true;
}

void sort_unique(std::vector<uint64_t>& v) {
    std::sort(v.begin(), v.end());
    v.erase(std::unique(v.begin(), v.end()), v.end());
}

}  // namespace

std::vector<uint64_t> CapabilityIndex::find_nodes(const capability::CapabilityFilter& filter) const {
    const auto query = filter.required_tags();
    const bool match_all = !filter.min_memory_gb && !filter.min_vram_gb && !filter.min_context_length &&
                           filter.require_modalities.empty() && query.all_tags.empty() && query.tag_groups.empty();
    if (match_all) return origins();
    return gather(filter, query, [](const CapabilityFoldRecord&, uint64_t) { return true; });
}

std::vector<uint64_t> CapabilityIndex::gather(const capability::CapabilityFilter& filter,
                                              const capability::CapabilityIndexQuery& query,
                                              const std::function<bool(const CapabilityFoldRecord&, uint64_t)>& admit,
                                              std::vector<std::pair<uint64_t, std::vector<std::string>>>* views) const {
    count_query();
    std::vector<uint64_t> out;
    {
        std::shared_lock<std::shared_mutex> rd(fold_.parts.state->mu);
        std::shared_lock<std::shared_mutex> ir(fold_.parts.index->mu);
        const auto& st = fold_.parts.state->value;
        auto take = [&](const CapabilityKey& key, const Entry& e) {
            if (!passes_minima(filter, e.record)) return;
            if (!admit(e.record, key.publisher)) return;
            out.push_back(key.publisher);
        };
        auto cands = fold_.parts.index->value.candidates(query);
        if (!cands) {
            for (const auto& [key, e] : st.entries) take(key, e);
        } else {
            for (const auto& key : *cands)
                if (auto it = st.entries.find(key); it != st.entries.end()) take(key, it->second);
        }
        if (views) {
            sort_unique(out);
            for (uint64_t node : out)
                if (auto tags = node_tags_locked(node)) views->emplace_back(node, std::move(*tags));
            return out;
        }
    }
    sort_unique(out);
    return out;
}

uint64_t CapabilityIndex::retract_ownership(const std::array<uint8_t, 32>& org, const std::array<uint8_t, 32>& member,
                                            uint32_t floor) {
    identity::EntityId member_id;
    std::copy(member.begin(), member.end(), member_id.bytes.begin());
    const uint64_t node = identity::derive_node_id(member_id);
    {
        std::shared_lock<std::shared_mutex> rd(fold_.parts.state->mu);
        if (!fold_.parts.state->value.by_publisher.contains(node)) return 0;
    }
    uint64_t count = 0;
    {
        std::unique_lock<std::shared_mutex> wr(fold_.parts.state->mu);
        auto& st = fold_.parts.state->value;
        auto pub = st.by_publisher.find(node);
        if (pub == st.by_publisher.end()) return 0;
        for (const auto& key : pub->second) {
            auto it = st.entries.find(key);
            if (it == st.entries.end()) continue;
            auto& rec = it->second.record;
            // Only entries still marked owned change, and only they are
            // counted: a repeated floor notice for the same member retracts
            // nothing and tells nobody.
            if (rec.org_owned && rec.owner && rec.owner->org == org && rec.owner->generation < floor) {
                rec.org_owned = false;
                ++count;
            }
        }
    }
    if (count == 0) return 0;
    emit_fold_event(CapabilityFoldEvent{kFoldEventOwnershipRetracted, "ownership-retracted", "node:" + hex_0x(node),
                                        "ownership retracted under org " + hex_encode(std::span<const uint8_t>(org)) +
                                            " at floor " + std::to_string(floor) + " (" + std::to_string(count) +
                                            " entries)"});
    signal_fold_changed();
    return count;
}

void CapabilityIndex::set_observer(Observer observer) {
    std::unique_lock<std::shared_mutex> lk(*observer_mu_);
    *observer_ = std::move(observer);
}

void CapabilityIndex::emit_fold_event(std::optional<CapabilityFoldEvent> event) const {
    if (!event) return;
    std::shared_lock<std::shared_mutex> lk(*observer_mu_);
    if (*observer_) (*observer_)(std::move(*event));
}

void CapabilityIndex::signal_fold_changed() const { fold_.parts.changes->bump(); }
uint64_t CapabilityIndex::change_version() const { return fold_.parts.changes->value(); }
rt::watch::Receiver<uint64_t> CapabilityIndex::subscribe_changes() const { return fold_.parts.changes->subscribe(); }

size_t CapabilityIndex::sweep_expired(capability::FoldInstant now) {
    return capability::sweep_expired(capability::WeakFoldParts<Parts>(fold_.parts), now).removed;
}

void CapabilityIndex::spawn_sweeper(const rt::TaskScope& scope, std::chrono::nanoseconds period) {
    fold_.sweeper = capability::spawn_expiry_sweeper(scope, fold_.parts, period);
}

capability::FoldCounts CapabilityIndex::stats() const { return capability::fold_counts(fold_.parts); }
void CapabilityIndex::count_query() const { fold_.parts.metrics->queries.fetch_add(1, std::memory_order_relaxed); }

bool announcement_signature_valid(const capability::CapabilityAnnouncement& announcement) {
    return announcement.verify() == capability::AnnouncementVerification::Verified;
}

std::optional<ApplyOutcome> apply_capability_announcement(CapabilityIndex& index,
                                                          const capability::CapabilityAnnouncement& announcement,
                                                          std::optional<capability::OwnerBinding> owner) {
    const auto fe = capability_fold_entry(announcement, std::move(owner), index.clocks().wall_us() * 1000);
    auto outcome = index.apply(fe.to_record());
    if (!outcome) return std::nullopt;
    return *outcome;
}

std::optional<ApplyOutcome> apply_capability_announcement(CapabilityIndex& index,
                                                          const capability::CapabilityAnnouncement& announcement,
                                                          bool) {
    return apply_capability_announcement(index, announcement, std::optional<capability::OwnerBinding>{});
}

}  // namespace zor::mesh
