// The admission replay cache: every organisation admission proof the node
// accepted, remembered until its expiry, so that the same proof cannot be
// presented twice. Four bounds hold at once: a global cap, a per-caller cap,
// a per-external-organisation cap, and a reserve of the global cap that only
// callers of the node's own organisation may use. A full bound first forgets
// what has expired (lazily, only the bound about to refuse prunes); a live
// entry is never evicted.
//
// And the admission clock: the wall clock and the monotonic clock read once
// per admission, so that wall-clock times carried in proofs become monotonic
// deadlines.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <unordered_map>

#include "base/error.h"
#include "mesh/config.h"

namespace zor::mesh {

using ReplayInstant = std::chrono::steady_clock::time_point;
using Id32 = std::array<std::uint8_t, 32>;

enum class ReplayVerdict : std::uint8_t {
    Recorded = 0,
    Replayed = 1,
    CallIdReused = 2,
    CacheFull = 3,
    CallerFull = 4,
    ExternalOrgFull = 5,
    ExternalPoolFull = 6,
};

struct ReplayRejections {
    std::uint64_t cache_full = 0;
    std::uint64_t caller_full = 0;
    std::uint64_t external_org_full = 0;
    std::uint64_t external_pool_full = 0;
    std::uint64_t replayed = 0;        // the same proof again while live
    std::uint64_t call_id_reused = 0;  // another proof under a live call id
};

class AdmissionReplayCache {
public:
    // The configuration's first refusal text (see `replay_config_refusal`),
    // or the empty cache.
    static Result<std::shared_ptr<AdmissionReplayCache>, std::string> create(const AdmissionReplayConfig& config);

    // Records (caller, call id) with `digest` until `expiry`, or refuses.
    // Checks in order: duplicate, caller cap, external organisation cap,
    // external pool, global cap. An entry is live while now < expiry.
    ReplayVerdict admit(const Id32& caller, const Id32& caller_org, const Id32& own_org, std::uint64_t call_id,
                        const Id32& digest, ReplayInstant expiry, ReplayInstant now);

    ReplayRejections rejections() const;
    // Counts, read under the lock: entries in total, external entries, and
    // entries of one organisation.
    std::uint64_t total() const;
    std::uint64_t external() const;
    std::uint64_t org_count(const Id32& org) const;

    explicit AdmissionReplayCache(const AdmissionReplayConfig& validated);

private:
    struct IdHash {
        std::uint64_t key;
        IdHash();
        std::size_t operator()(const Id32& id) const noexcept;
    };
    struct Entry {
        ReplayInstant expiry;
        Id32 digest{};
        Id32 org{};
        bool is_external = false;
    };
    using EntryMap = std::unordered_map<std::uint64_t, Entry>;

    void prune_caller(const Id32& caller, ReplayInstant now);
    void prune_expired(ReplayInstant now);
    void account_removed(const Entry& e);
    std::uint64_t caller_count(const Id32& caller) const;
    std::uint64_t org_count_locked(const Id32& org) const;

    const AdmissionReplayConfig limits_;
    mutable std::mutex mu_;
    std::unordered_map<Id32, EntryMap, IdHash> callers_;
    std::unordered_map<Id32, std::uint64_t, IdHash> orgs_;
    std::uint64_t total_ = 0;
    std::uint64_t external_ = 0;
    std::atomic<std::uint64_t> rejected_cache_full_{0};
    std::atomic<std::uint64_t> rejected_caller_full_{0};
    std::atomic<std::uint64_t> rejected_external_org_full_{0};
    std::atomic<std::uint64_t> rejected_external_pool_full_{0};
    std::atomic<std::uint64_t> rejected_replayed_{0};
    std::atomic<std::uint64_t> rejected_call_id_reused_{0};
};

// The wall clock (nanoseconds since the Unix epoch, 0 before it) and the
// monotonic clock, read at the same moment.
struct AdmissionClock {
    std::uint64_t wall_nanos = 0;
    ReplayInstant mono{};

    static AdmissionClock now();
    // The monotonic instant of a wall-clock time: the captured instant plus
    // how far the time lies past the captured wall time (a time at or before
    // it maps to the captured instant). Saturates at the clock's last
    // instant instead of wrapping.
    ReplayInstant instant_for(std::uint64_t wall_nanos_at) const;
};

}  // namespace zor::mesh
