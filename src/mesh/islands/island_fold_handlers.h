// The fold handlers of kinds 3 (reservations) and 4 (island topology): the
// identity layer's verified handler (decode, signature length, placeholder,
// signature, publisher key, node id, kind, in that order) over an apply step
// into this node's ReservationTable or IslandTable. A record with generation
// 0 comes back as ApplyRejected with the fold's InvalidGeneration text; any
// other record yields the table's ApplyOutcome as the status byte.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "identity/fold_envelope.h"
#include "mesh/islands/island_table.h"
#include "mesh/islands/reservation_table.h"

namespace zor::mesh {

// The clocks an apply reads; tests inject their own.
struct FoldClocks {
    std::function<capability::FoldInstant()> mono;  // the steady clock
    std::function<uint64_t()> wall_us;              // microseconds since 1970, 0 before it

    static FoldClocks system();
};

// The apply steps, shared by the handlers below and by any payload set a
// node instantiates them with.
std::function<Result<uint8_t, std::string>(const identity::FoldEnvelopeHeader&, const identity::IslandRecord&)>
island_fold_apply(std::shared_ptr<IslandTable> table, FoldClocks clock);
std::function<Result<uint8_t, std::string>(const identity::FoldEnvelopeHeader&, const identity::ReservationRecord&)>
reservation_fold_apply(std::shared_ptr<ReservationTable> table, FoldClocks clock);

// The handlers, over the payload set `Set` the node's registry decodes with.
template <class Set = identity::CoreFoldPayloads>
std::shared_ptr<identity::FoldHandler> make_island_fold_handler(std::shared_ptr<IslandTable> table,
                                                                FoldClocks clock = FoldClocks::system()) {
    return std::make_shared<identity::VerifiedFoldHandler<Set, identity::IslandCodec>>(
        identity::kIslandFoldPrefix, island_fold_apply(std::move(table), std::move(clock)));
}
template <class Set = identity::CoreFoldPayloads>
std::shared_ptr<identity::FoldHandler> make_reservation_fold_handler(std::shared_ptr<ReservationTable> table,
                                                                     FoldClocks clock = FoldClocks::system()) {
    return std::make_shared<identity::VerifiedFoldHandler<Set, identity::ReservationCodec>>(
        identity::kReservationFoldPrefix, reservation_fold_apply(std::move(table), std::move(clock)));
}

}  // namespace zor::mesh
