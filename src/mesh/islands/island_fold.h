// IslandFold: what the island topology fold and the island reservation fold
// share, on the house fold parts (`capability::FoldParts` keyed by island id,
// with no secondary index): the apply step that refuses generation 0 and asks
// the kind's rule whether the record may take the island, the reads, the
// expiry sweep and its sweeper task.
//
// Locks are the fold parts' own: an apply takes the state lock then the
// (empty) index lock for writing, readers take the state lock for reading,
// and the change counter is bumped after both are released. Nothing is
// awaited under any of them.
//
// Instants are steady-clock time points passed in by the caller; entries
// expire at inserted_at plus the record's lifetime or the kind's default.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <utility>
#include <vector>

#include "capability/fold.h"
#include "mesh/islands/island_records.h"

namespace zor::mesh {

// The longest lifetime an island or reservation entry takes from its
// record, in seconds (one hour).
inline constexpr uint32_t kMaxIslandTtlSecs = 3600;

template <class Record>
class IslandFold {
public:
    using Parts = capability::FoldParts<uint64_t, Record, std::hash<uint64_t>, capability::NoFoldIndex>;
    using Entry = capability::FoldEntry<Record>;

    explicit IslandFold(std::chrono::seconds default_ttl) : default_ttl_(default_ttl) {}
    IslandFold(const IslandFold&) = delete;
    IslandFold& operator=(const IslandFold&) = delete;

    std::optional<Entry> get(uint64_t island) const {
        std::shared_lock<std::shared_mutex> rd(fold_.parts.state->mu);
        const auto& entries = fold_.parts.state->value.entries;
        auto it = entries.find(island);
        if (it == entries.end()) return std::nullopt;
        return it->second;
    }

    // Every entry, expired ones the sweep has not yet removed included.
    std::vector<Entry> entries() const {
        std::shared_lock<std::shared_mutex> rd(fold_.parts.state->mu);
        const auto& entries = fold_.parts.state->value.entries;
        std::vector<Entry> out;
        out.reserve(entries.size());
        for (const auto& [island, e] : entries) out.push_back(e);
        return out;
    }

    // The islands whose entry `publisher` signed.
    std::vector<uint64_t> islands_of_publisher(uint64_t publisher) const {
        std::shared_lock<std::shared_mutex> rd(fold_.parts.state->mu);
        const auto& by_publisher = fold_.parts.state->value.by_publisher;
        auto it = by_publisher.find(publisher);
        if (it == by_publisher.end()) return {};
        return std::vector<uint64_t>(it->second.begin(), it->second.end());
    }

    size_t size() const {
        std::shared_lock<std::shared_mutex> rd(fold_.parts.state->mu);
        return fold_.parts.state->value.entries.size();
    }

    // One sweeper pass at `now`; returns how many entries went.
    size_t sweep_expired(capability::FoldInstant now) {
        return capability::sweep_expired(capability::WeakFoldParts<Parts>(fold_.parts), now).removed;
    }

    // Starts the fold's expiry sweeper in `scope` (it stops with the scope or
    // once the fold is gone) and keeps its handle. Called once, before the
    // fold is shared.
    void spawn_sweeper(const rt::TaskScope& scope,
                       std::chrono::nanoseconds period = capability::kExpirySweepPeriod) {
        fold_.sweeper = capability::spawn_expiry_sweeper(scope, fold_.parts, period);
    }

    capability::FoldCounts stats() const { return capability::fold_counts(fold_.parts); }
    // The fold's shared parts, for watchers of its change counter.
    const Parts& parts() const { return fold_.parts; }

protected:
    // For the tables built on this fold, which add the kind's rule.
    // Folds one record for `island`. Generation 0 is refused and counted
    // before any lock is taken. Under the write locks,
    // `accept(current, record)` (the stored entry or null, and the incoming
    // record) decides whether the record is stored.
    template <class Accept>
    Result<ApplyOutcome, capability::FoldApplyError> apply(const identity::FoldEnvelopeHeader& header, uint64_t island,
                                                           Record record, capability::FoldInstant now,
                                                           Accept&& accept) {
        auto& metrics = *fold_.parts.metrics;
        if (header.sequence == 0) {
            metrics.rejected.fetch_add(1, std::memory_order_relaxed);
            return Err(capability::FoldApplyError{capability::FoldApplyError::Kind::InvalidGeneration, header.node_id});
        }
        ApplyOutcome outcome;
        {
            std::unique_lock<std::shared_mutex> wr(fold_.parts.state->mu);
            std::unique_lock<std::shared_mutex> iw(fold_.parts.index->mu);
            auto& st = fold_.parts.state->value;
            auto it = st.entries.find(island);
            if (!accept(it == st.entries.end() ? nullptr : &std::as_const(it->second), std::as_const(record))) {
                metrics.rejected.fetch_add(1, std::memory_order_relaxed);
                return ApplyOutcome::Rejected;
            }
            // A publisher's lifetime is taken up to kMaxIslandTtlSecs only, so a
            // peer cannot pin an entry for longer than its records keep coming.
            std::optional<uint32_t> ttl = header.optional_value;
            if (ttl && *ttl > kMaxIslandTtlSecs) ttl = kMaxIslandTtlSecs;
            Entry entry{std::move(record), header.node_id, header.sequence, now,
                        capability::fold_expiry(now, ttl, default_ttl_)};
            outcome = capability::store_entry(st, metrics, island, std::move(entry)) ? ApplyOutcome::Replaced
                                                                                      : ApplyOutcome::Inserted;
        }
        fold_.parts.changes->bump();
        return outcome;
    }

    void count_query() const { fold_.parts.metrics->queries.fetch_add(1, std::memory_order_relaxed); }

private:
    std::chrono::seconds default_ttl_;
    capability::Fold<Parts> fold_;
};

}  // namespace zor::mesh
