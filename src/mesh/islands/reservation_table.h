// ReservationTable: the island reservation fold (kind 3). Every node folds
// the reservations it makes and the ones its peers send, and every table
// settles competing records by the same rule (`decide`), so a node learns
// from its own table alone whether it got an island: its reservation is
// "won" when its own table took the record and "lost" when it refused it.
//
// Shape: one reader-writer lock over `by_island` (island id -> entry) and
// `by_origin` (publisher node id -> the islands whose entry it signed; an
// origin whose set empties is removed). Applies and the expiry sweep take
// it for writing, `holder` for reading; nothing is awaited under it.
//
// Instants: monotonic nanoseconds for the entry's lifetime, and the wall
// clock in microseconds since 1970 (0 before it) for `until_us`, both
// passed in by the caller.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <unordered_map>
#include <unordered_set>

#include "mesh/islands/island_records.h"

namespace zor::mesh {

struct ReservationEntry {
    IslandReservation reservation;
    uint64_t applied_at_ns = 0;  // monotonic
    uint64_t expires_at_ns = 0;  // monotonic; see fold_entry_expiry
    uint64_t origin = 0;         // the publishing node
    uint64_t seq = 0;
};

enum class ReservationDecision : uint8_t { insert = 0, replace = 1, reject = 2 };

// What this node's own reserve or release call answers.
enum class ReservationResult : uint8_t { won = 0, lost = 1 };
// "won" or "lost".
const char* reservation_result_text(ReservationResult r);
// A local apply that inserted or replaced is won; a rejection is lost.
ReservationResult reservation_result(ApplyOutcome o);

class ReservationTable {
public:
    // The arbitration rule between the stored entry C (none: `current` is
    // null) and an incoming record R of `origin` with `seq`:
    //   no C                                   insert
    //   same origin, R.seq <= C.seq            reject
    //   same origin, R Released                replace unless C is Released
    //   same origin, R Reserved                replace when R's holder is R's origin and C is not Held
    //   same origin, R Held                    replace when R's holder is R's origin
    //   other origin, C Released               replace
    //   other origin, C Reserved, R Reserved
    //     naming its own origin as holder      replace once now_wall_us >= C.until_us
    //   any other case                         reject
    static ReservationDecision decide(const ReservationEntry* current, uint64_t origin, uint64_t seq,
                                      const IslandReservation& incoming, uint64_t now_wall_us);

    // Folds one record. Sequence 0 is refused before the lock is taken.
    Result<ApplyOutcome, ZeroSeq> apply_reservation(const identity::FoldEnvelopeHeader& header,
                                                    IslandReservation reservation, uint64_t now_mono_ns,
                                                    uint64_t now_wall_us);

    // The holder named by the island's entry when it is Reserved or Held
    // (whatever its time says); counts one query.
    std::optional<uint64_t> holder(uint64_t island) const;

    std::optional<ReservationEntry> get(uint64_t island) const;
    size_t size() const;

    // Removes the entries whose expiry is not after `now_mono_ns`, at most
    // 1024 per hold of the lock; returns how many went.
    size_t sweep_expired(uint64_t now_mono_ns);

    IslandFoldStats stats() const { return counters_.snapshot(); }

private:
    void unindex(uint64_t origin, uint64_t island);

    mutable std::shared_mutex mu_;
    std::unordered_map<uint64_t, ReservationEntry> by_island_;                // guarded by mu_
    std::unordered_map<uint64_t, std::unordered_set<uint64_t>> by_origin_;    // guarded by mu_
    mutable IslandFoldCounters counters_;
};

}  // namespace zor::mesh
