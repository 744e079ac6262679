// Islands as fold records: the typed forms of the island topology (kind 4)
// and island reservation (kind 3) payloads, and the pieces both island folds
// share.
//
// The envelope, its compact encoding, its signature and its verification
// are the identity layer's (`identity::FoldEnvelopeHeader`, `IslandCodec`,
// `ReservationCodec`, `VerifiedFoldHandler`); this file only gives the
// payloads their meaning:
//
//   IslandRecord      first = id, numbers = units, second = host,
//                     texts = capabilities, fixed_word = the IEEE-754 bits of
//                     load, last = p50 latency in microseconds
//   ReservationRecord first = island id; no pair = Released,
//                     pair variant 1 = Reserved (holder, until_us),
//                     pair variant 2 = Held (holder, a value carried unread)
//
// and of the header: `sequence` is the publisher's per-(kind, id) sequence
// (never 0 from a sound publisher), `optional_value` the entry's lifetime in
// seconds (absent: 30 s), `header1` and `flags` carried unread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/error.h"
#include "identity/entity.h"
#include "identity/fold_envelope.h"

namespace zor::mesh {

struct IslandTopology {
    uint64_t id = 0;
    std::vector<uint32_t> units;
    uint64_t host = 0;  // node id of the hosting node; a publisher always writes its own
    std::vector<std::string> capabilities;  // resident tags, e.g. "model:<hex>"
    float load = 0.0f;
    uint32_t p50_latency_us = 0;

    friend bool operator==(const IslandTopology&, const IslandTopology&) = default;
};

identity::IslandRecord to_island_record(const IslandTopology& t);
IslandTopology island_topology_from(const identity::IslandRecord& r);

struct ReservationReleased {
    friend bool operator==(const ReservationReleased&, const ReservationReleased&) = default;
};
// Held by `holder` while the wall clock (microseconds since 1970) is below
// `until_us`.
struct ReservationReserved {
    uint64_t holder = 0;
    uint64_t until_us = 0;
    friend bool operator==(const ReservationReserved&, const ReservationReserved&) = default;
};
// A hold that records of other publishers never displace. This node never
// writes one; its second value is carried and signed but not read.
struct ReservationHeld {
    uint64_t holder = 0;
    uint64_t value = 0;
    friend bool operator==(const ReservationHeld&, const ReservationHeld&) = default;
};
using ReservationState = std::variant<ReservationReleased, ReservationReserved, ReservationHeld>;

struct IslandReservation {
    uint64_t island = 0;
    ReservationState state;

    // The holder named by a Reserved or Held state, whatever its time says.
    std::optional<uint64_t> holder() const;

    friend bool operator==(const IslandReservation&, const IslandReservation&) = default;
};

identity::ReservationRecord to_reservation_record(const IslandReservation& r);
IslandReservation island_reservation_from(const identity::ReservationRecord& r);

// The status byte a fold answers with.
enum class ApplyOutcome : uint8_t { Inserted = 0, Replaced = 1, Rejected = 2 };

// A record signed by this node: the fields it applies to its own fold, and
// the wire form (signed bytes, then the 64-byte signature) it sends.
template <class Payload>
struct SignedIslandRecord {
    identity::FoldEnvelopeHeader header;
    Payload payload;
    std::vector<uint8_t> wire;
};

// Signs a topology as `publisher`'s kind-4 record: the host is forced to the
// publisher's node id; header1 0, no lifetime, flags 0. Fails only for a
// public-only keypair.
Result<SignedIslandRecord<IslandTopology>, identity::EntityError> sign_island_topology(
    const identity::EntityKeypair& publisher, IslandTopology topology, uint64_t sequence, uint64_t timestamp_us);

// Signs a reservation as `publisher`'s kind-3 record, same header rules.
Result<SignedIslandRecord<IslandReservation>, identity::EntityError> sign_island_reservation(
    const identity::EntityKeypair& publisher, IslandReservation reservation, uint64_t sequence,
    uint64_t timestamp_us);

}  // namespace zor::mesh
