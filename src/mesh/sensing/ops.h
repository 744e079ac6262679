// Small operations of the dispatch and delivery paths over the sensing
// structures: due-instant recomputation, pacing look-ups, entry look-ups,
// acceptance of attested interests and views of received attestations.
#pragma once

#include <cstdint>
#include <optional>

#include "base/error.h"
#include "mesh/sensing/engine.h"
#include "mesh/sensing/replay_cache.h"
#include "mesh/sensing/table.h"
#include "mesh/sensing/wire.h"

namespace zor::mesh::sensing {

struct DueChange {
  enum class Kind : uint8_t { Unchanged, Set, Cleared };
  Kind kind = Kind::Unchanged;
  Instant at = 0;  // Set only
  friend bool operator==(const DueChange&, const DueChange&) = default;
};

// Whether the stream's remembered earliest due instant (`scheduled_due`)
// must move: the smallest `next_allowed` among the delivery states whose
// subscription is live at `now`, compared with the remembered one. Pure.
DueChange next_due_change(const SensingDeliveryEngine& engine, const SensingStreamKey& key, Instant now);

// The smallest `next_allowed` among the stream's subscribers whose
// subscription expires strictly after `threshold` (Local and Plan only
// when `local_only`); nothing when none.
std::optional<Instant> earliest_next_allowed(const SensingDeliveryEngine& engine, const SensingStreamKey& key,
                                             Instant threshold, bool local_only = false);

// Looks the key up, without hashing when the map is empty.
template <class Map>
auto find_sensing_entry(Map& map, const SensingStreamKey& key) -> decltype(&map.begin()->second) {
  if (map.empty()) return nullptr;
  auto it = map.find(key);
  return it == map.end() ? nullptr : &it->second;
}

// Refusal codes of the attested-interest acceptance.
inline constexpr uint8_t kRefuseNotAttested = 11;
inline constexpr uint8_t kRefuseScopeMismatch = 20;

// Accepts only the organisation-bound variants; the interest is validated
// (counting its refusals); an attested forward must name its origin as the
// single-node scope. Errors: 11, 20, or the RecordError code.
Result<SensingInterest, uint8_t> accept_attested_interest(const SensingControl& m, SensingStats& stats);

struct AttestedDeliveryView {
  std::string name;
  InterestId interest_id{};
  uint64_t origin = 0;
  uint64_t epoch = 0;
  uint64_t revision = 0;
  uint64_t sequence = 0;
  Id32 digest{};
};
// Refused with 0 when the name differs from the key's, 1 when the interest
// id (the stream's source) differs.
Result<AttestedDeliveryView, uint8_t> attested_delivery_view(const SensingStreamKey& key,
                                                             const SignedSensingAttestation& a);

// True when the table holds a live subscription for the stream at `now`.
bool sensing_entry_live(const SensingTable& table, const SensingStreamKey& key, Instant now);

// Forgets the stream in the engine and the replay cache when the table
// holds no live subscriber for it; true when forgotten.
bool expire_sensing_stream(const SensingTable& table, SensingDeliveryEngine& engine, SensingReplayCache& cache,
                           const SensingStreamKey& key, Instant now);

}  // namespace zor::mesh::sensing
