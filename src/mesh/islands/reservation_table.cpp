#include "mesh/islands/reservation_table.h"

namespace zor::mesh {

const char* reservation_result_text(ReservationResult r) { return r == ReservationResult::won ? "won" : "lost"; }

ReservationResult reservation_result(ApplyOutcome o) {
    return o == ApplyOutcome::Rejected ? ReservationResult::lost : ReservationResult::won;
}

ReservationDecision ReservationTable::decide(const ReservationEntry* current, uint64_t origin, uint64_t seq,
                                             const IslandReservation& incoming, uint64_t now_wall_us) {
    using D = ReservationDecision;
    if (current == nullptr) return D::insert;
    const ReservationState& c = current->record.state;
    const ReservationState& r = incoming.state;

    if (origin != current->publisher) {
        if (std::holds_alternative<ReservationReleased>(c)) return D::replace;
        const auto* held = std::get_if<ReservationReserved>(&c);
        const auto* want = std::get_if<ReservationReserved>(&r);
        if (held && want && want->holder == origin) return now_wall_us >= held->until_us ? D::replace : D::reject;
        return D::reject;
    }

    // Sequences of one origin only are compared.
    if (seq <= current->generation) return D::reject;
    if (std::holds_alternative<ReservationReleased>(r)) {
        return std::holds_alternative<ReservationReleased>(c) ? D::reject : D::replace;
    }
    if (const auto* want = std::get_if<ReservationReserved>(&r)) {
        return want->holder == origin && !std::holds_alternative<ReservationHeld>(c) ? D::replace : D::reject;
    }
    return std::get<ReservationHeld>(r).holder == origin ? D::replace : D::reject;
}

Result<ApplyOutcome, capability::FoldApplyError> ReservationTable::apply_reservation(
    const identity::FoldEnvelopeHeader& header, IslandReservation reservation, capability::FoldInstant now,
    uint64_t now_wall_us) {
    const uint64_t island = reservation.island;
    return apply(header, island, std::move(reservation), now, [&](const ReservationEntry* current, const IslandReservation& incoming) {
        return decide(current, header.node_id, header.sequence, incoming, now_wall_us) != ReservationDecision::reject;
    });
}

std::optional<uint64_t> ReservationTable::holder(uint64_t island) const {
    count_query();
    auto entry = get(island);
    if (!entry) return std::nullopt;
    return entry->record.holder();
}

}  // namespace zor::mesh
