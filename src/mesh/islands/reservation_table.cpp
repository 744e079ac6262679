#include "mesh/islands/reservation_table.h"

#include <mutex>

#include "mesh/islands/fold_sweep.h"

namespace zor::mesh {

const char* reservation_result_text(ReservationResult r) { return r == ReservationResult::won ? "won" : "lost"; }

ReservationResult reservation_result(ApplyOutcome o) {
    return o == ApplyOutcome::Rejected ? ReservationResult::lost : ReservationResult::won;
}

ReservationDecision ReservationTable::decide(const ReservationEntry* current, uint64_t origin, uint64_t seq,
                                             const IslandReservation& incoming, uint64_t now_wall_us) {
    using D = ReservationDecision;
    if (current == nullptr) return D::insert;
    const ReservationState& c = current->reservation.state;
    const ReservationState& r = incoming.state;

    if (origin != current->origin) {
        if (std::holds_alternative<ReservationReleased>(c)) return D::replace;
        const auto* held = std::get_if<ReservationReserved>(&c);
        const auto* want = std::get_if<ReservationReserved>(&r);
        if (held && want && want->holder == origin) return now_wall_us >= held->until_us ? D::replace : D::reject;
        return D::reject;
    }

    // Sequences of one origin only are compared.
    if (seq <= current->seq) return D::reject;
    if (std::holds_alternative<ReservationReleased>(r)) {
        return std::holds_alternative<ReservationReleased>(c) ? D::reject : D::replace;
    }
    if (const auto* want = std::get_if<ReservationReserved>(&r)) {
        return want->holder == origin && !std::holds_alternative<ReservationHeld>(c) ? D::replace : D::reject;
    }
    return std::get<ReservationHeld>(r).holder == origin ? D::replace : D::reject;
}

Result<ApplyOutcome, ZeroSeq> ReservationTable::apply_reservation(const identity::FoldEnvelopeHeader& header,
                                                                  IslandReservation reservation,
                                                                  uint64_t now_mono_ns, uint64_t now_wall_us) {
    if (header.sequence == 0) {
        counters_.rejected.fetch_add(1, std::memory_order_relaxed);
        return Err(ZeroSeq{header.node_id});
    }
    std::unique_lock lock(mu_);
    const uint64_t island = reservation.island;
    auto it = by_island_.find(island);
    const ReservationEntry* current = it == by_island_.end() ? nullptr : &it->second;
    const auto decision = decide(current, header.node_id, header.sequence, reservation, now_wall_us);
    if (decision == ReservationDecision::reject) {
        counters_.rejected.fetch_add(1, std::memory_order_relaxed);
        return ApplyOutcome::Rejected;
    }
    ReservationEntry entry{std::move(reservation), now_mono_ns, fold_entry_expiry(now_mono_ns, header.optional_value),
                           header.node_id, header.sequence};
    ApplyOutcome outcome;
    if (decision == ReservationDecision::insert) {
        by_island_.emplace(island, std::move(entry));
        counters_.entries.fetch_add(1, std::memory_order_relaxed);
        counters_.inserted.fetch_add(1, std::memory_order_relaxed);
        outcome = ApplyOutcome::Inserted;
    } else {
        unindex(it->second.origin, island);
        it->second = std::move(entry);
        counters_.replaced.fetch_add(1, std::memory_order_relaxed);
        outcome = ApplyOutcome::Replaced;
    }
    by_origin_[header.node_id].insert(island);
    counters_.changes.fetch_add(1, std::memory_order_relaxed);
    return outcome;
}

void ReservationTable::unindex(uint64_t origin, uint64_t island) {
    auto o = by_origin_.find(origin);
    if (o == by_origin_.end()) return;
    o->second.erase(island);
    if (o->second.empty()) by_origin_.erase(o);
}

std::optional<uint64_t> ReservationTable::holder(uint64_t island) const {
    std::shared_lock lock(mu_);
    counters_.queries.fetch_add(1, std::memory_order_relaxed);
    auto it = by_island_.find(island);
    if (it == by_island_.end()) return std::nullopt;
    return it->second.reservation.holder();
}

std::optional<ReservationEntry> ReservationTable::get(uint64_t island) const {
    std::shared_lock lock(mu_);
    auto it = by_island_.find(island);
    if (it == by_island_.end()) return std::nullopt;
    return it->second;
}

size_t ReservationTable::size() const {
    std::shared_lock lock(mu_);
    return by_island_.size();
}

size_t ReservationTable::sweep_expired(uint64_t now_mono_ns) {
    return sweep_expired_entries(mu_, by_island_, counters_, now_mono_ns,
                                 [&](uint64_t id, const auto& entry) { unindex(entry.origin, id); });
}

}  // namespace zor::mesh
