#include "mesh/islands/island_fold_handlers.h"

#include "base/duration.h"

namespace zor::mesh {

FoldClocks FoldClocks::system() { return FoldClocks{&capability::FoldClock::now, &wall_micros}; }

std::function<Result<uint8_t, std::string>(const identity::FoldEnvelopeHeader&, const identity::IslandRecord&)>
island_fold_apply(std::shared_ptr<IslandTable> table, FoldClocks clock) {
    return [table = std::move(table), clock = std::move(clock)](
               const identity::FoldEnvelopeHeader& h, const identity::IslandRecord& rec) -> Result<uint8_t, std::string> {
        auto outcome = table->apply_topology(h, island_topology_from(rec), clock.mono());
        if (!outcome) return Err(outcome.error().display());
        return static_cast<uint8_t>(*outcome);
    };
}

std::function<Result<uint8_t, std::string>(const identity::FoldEnvelopeHeader&, const identity::ReservationRecord&)>
reservation_fold_apply(std::shared_ptr<ReservationTable> table, FoldClocks clock) {
    return [table = std::move(table), clock = std::move(clock)](
               const identity::FoldEnvelopeHeader& h,
               const identity::ReservationRecord& rec) -> Result<uint8_t, std::string> {
        auto outcome = table->apply_reservation(h, island_reservation_from(rec), clock.mono(), clock.wall_us());
        if (!outcome) return Err(outcome.error().display());
        return static_cast<uint8_t>(*outcome);
    };
}

}  // namespace zor::mesh
