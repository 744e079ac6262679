// ReservationTable: the island reservation fold (kind 3). Every node folds
// the reservations it makes and the ones its peers send, and every table
// settles competing records by the same rule (`decide`), so a node learns
// from its own table alone whether it got an island: its reservation is
// "won" when its own table took the record and "lost" when it refused it.
//
// Shape: the house fold parts keyed by island id (see IslandFold); `decide`
// runs under the fold's write locks.
//
// Instants: a steady-clock instant for the entry's lifetime, and the wall
// clock in microseconds since 1970 (0 before it) for `until_us`, both
// passed in by the caller.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "mesh/islands/island_fold.h"
#include "mesh/islands/island_records.h"

namespace zor::mesh {

using ReservationEntry = capability::FoldEntry<IslandReservation>;

enum class ReservationDecision : uint8_t { insert = 0, replace = 1, reject = 2 };

// What this node's own reserve or release call answers.
enum class ReservationResult : uint8_t { won = 0, lost = 1 };
// "won" or "lost".
const char* reservation_result_text(ReservationResult r);
// A local apply that inserted or replaced is won; a rejection is lost.
ReservationResult reservation_result(ApplyOutcome o);

// The reads (get, entries, size), the sweep, the sweeper and the counters
// are the fold's own (see IslandFold).
class ReservationTable : public IslandFold<IslandReservation> {
public:
    ReservationTable() : IslandFold(capability::kReservationFoldDefaultTtl) {}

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

    // Folds one record. Generation 0 is refused before the lock is taken.
    Result<ApplyOutcome, capability::FoldApplyError> apply_reservation(const identity::FoldEnvelopeHeader& header,
                                                                       IslandReservation reservation,
                                                                       capability::FoldInstant now,
                                                                       uint64_t now_wall_us);

    // The holder named by the island's entry when it is Reserved or Held
    // (whatever its time says); counts one query.
    std::optional<uint64_t> holder(uint64_t island) const;
};

}  // namespace zor::mesh
