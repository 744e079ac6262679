#include "mesh/islands/island_records.h"

#include <bit>

#include "base/compact.h"

namespace zor::mesh {

namespace {

constexpr uint8_t kReservedVariant = 1;
constexpr uint8_t kHeldVariant = 2;

identity::FoldEnvelopeHeader own_header(uint16_t kind, uint64_t node_id, uint64_t sequence, uint64_t timestamp_us) {
    identity::FoldEnvelopeHeader h;
    h.kind = kind;
    h.header1 = 0;
    h.node_id = node_id;
    h.sequence = sequence;
    h.published_at = timestamp_us;
    h.optional_value = std::nullopt;
    h.flags = 0;
    return h;
}

template <class Codec, class Payload>
Result<SignedIslandRecord<Payload>, identity::EntityError> sign_record(const identity::EntityKeypair& publisher,
                                                                       identity::FoldEnvelopeHeader header,
                                                                       Payload payload,
                                                                       const typename Codec::Payload& record) {
    std::vector<uint8_t> bytes;
    identity::append_fold_signed_bytes<Codec>(header, record, bytes);
    auto sig = publisher.try_sign(bytes);
    if (!sig) return Err(sig.error());
    CompactWriter(bytes).write_bytes(*sig);
    return SignedIslandRecord<Payload>{header, std::move(payload), std::move(bytes)};
}

}  // namespace

identity::IslandRecord to_island_record(const IslandTopology& t) {
    return identity::IslandRecord{t.id, t.units, t.host, t.capabilities, std::bit_cast<uint32_t>(t.load),
                                  t.p50_latency_us};
}

IslandTopology island_topology_from(const identity::IslandRecord& r) {
    return IslandTopology{r.first, r.numbers, r.second, r.texts, std::bit_cast<float>(r.fixed_word), r.last};
}

std::optional<uint64_t> IslandReservation::holder() const {
    if (const auto* r = std::get_if<ReservationReserved>(&state)) return r->holder;
    if (const auto* h = std::get_if<ReservationHeld>(&state)) return h->holder;
    return std::nullopt;
}

identity::ReservationRecord to_reservation_record(const IslandReservation& r) {
    identity::ReservationRecord out;
    out.first = r.island;
    if (const auto* res = std::get_if<ReservationReserved>(&r.state)) {
        out.pair = identity::ReservationRecord::Pair{kReservedVariant, res->holder, res->until_us};
    } else if (const auto* held = std::get_if<ReservationHeld>(&r.state)) {
        out.pair = identity::ReservationRecord::Pair{kHeldVariant, held->holder, held->value};
    }
    return out;
}

IslandReservation island_reservation_from(const identity::ReservationRecord& r) {
    IslandReservation out{r.first, ReservationReleased{}};
    if (r.pair) {
        // The codec refuses any variant but 1 and 2.
        if (r.pair->variant == kHeldVariant) {
            out.state = ReservationHeld{r.pair->first, r.pair->second};
        } else {
            out.state = ReservationReserved{r.pair->first, r.pair->second};
        }
    }
    return out;
}

Result<SignedIslandRecord<IslandTopology>, identity::EntityError> sign_island_topology(
    const identity::EntityKeypair& publisher, IslandTopology topology, uint64_t sequence, uint64_t timestamp_us) {
    topology.host = publisher.node_id();
    const auto header = own_header(identity::kFoldKindIsland, publisher.node_id(), sequence, timestamp_us);
    const auto record = to_island_record(topology);
    return sign_record<identity::IslandCodec>(publisher, header, std::move(topology), record);
}

Result<SignedIslandRecord<IslandReservation>, identity::EntityError> sign_island_reservation(
    const identity::EntityKeypair& publisher, IslandReservation reservation, uint64_t sequence,
    uint64_t timestamp_us) {
    const auto header = own_header(identity::kFoldKindReservation, publisher.node_id(), sequence, timestamp_us);
    const auto record = to_reservation_record(reservation);
    return sign_record<identity::ReservationCodec>(publisher, header, std::move(reservation), record);
}

}  // namespace zor::mesh
