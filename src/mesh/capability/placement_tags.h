// Placement tags: the causal, heat and replica-candidate tags other parts
// of the system place on the node's own capability set, and the one pattern
// every edit follows: under the placement tag lock, copy the current set,
// change the copy's tags, hand the whole copy to the node's announce and
// release the lock once it returned. The lock serialises these edits so two
// never start from the same copy and lose a change.
//
// Tag texts (all reserved-prefix tags):
//   causal:{key as 16 lowercase hex digits}:{seq in decimal}
//   heat:{key as 16 lowercase hex digits}={rate clamped to 0..1, two decimals}
//   vaultmere:replica-candidate:{32-byte id as 64 lowercase hex digits}
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "base/error.h"
#include "bus/adapter.h"
#include "capability/capability_set.h"
#include "rt/sync.h"
#include "rt/task.h"

namespace zor::mesh {

using ReplicaId = std::array<uint8_t, 32>;

std::string causal_tag_text(uint64_t key, uint64_t seq);
// `rate` must be finite.
std::string heat_tag_text(uint64_t key, double rate);
std::string replica_candidate_text(const ReplicaId& id);

// Whether a causal tag belongs to `key`: its body starts with the key's 16
// digits and ends there or goes on with ':' or '['.
bool causal_tag_of(const capability::Tag& tag, uint64_t key);
// Whether a heat tag belongs to `key`: its body is the key's 16 digits then '='.
bool heat_tag_of(const capability::Tag& tag, uint64_t key);

// Remove every causal (heat) tag of `key`, then insert `tag` when given.
void replace_causal_tags(capability::CapabilitySet& set, uint64_t key, std::optional<capability::Tag> tag);
void replace_heat_tags(capability::CapabilitySet& set, uint64_t key, std::optional<capability::Tag> tag);

struct PlacementTags {
    // Held from before the copy is taken until the announce returned; used
    // by the edits here and by nothing else.
    rt::Mutex<std::monostate> lock;
    // Replica-candidate holders by id; never held across a suspension.
    std::mutex holders_mu;
    std::map<ReplicaId, std::set<uint64_t>> replica_candidate_holders;  // guarded by holders_mu
};

// The node's announce as the edits see it: a copy of its current set (an
// empty set when none was ever given), and the announce of a whole set.
struct PlacementAnnouncer {
    std::function<capability::CapabilitySet()> current;
    std::function<rt::Task<Result<void, bus::AdapterError>>(capability::CapabilitySet)> announce;
};

using PlacementResult = Result<void, bus::AdapterError>;

rt::Task<PlacementResult> announce_causal_tag(std::shared_ptr<PlacementTags> tags, PlacementAnnouncer node,
                                              uint64_t key, uint64_t seq);
rt::Task<PlacementResult> withdraw_causal_tag(std::shared_ptr<PlacementTags> tags, PlacementAnnouncer node,
                                              uint64_t key);
// Fatal "heat rate must be finite" for an infinite or NaN rate, with nothing
// locked or announced.
rt::Task<PlacementResult> set_heat_tag(std::shared_ptr<PlacementTags> tags, PlacementAnnouncer node, uint64_t key,
                                       double rate);
rt::Task<PlacementResult> clear_heat_tag(std::shared_ptr<PlacementTags> tags, PlacementAnnouncer node, uint64_t key);
// One announce for the whole list; an empty list announces nothing. An entry
// without a rate clears the key's heat tag; one with a non-finite rate is
// skipped.
rt::Task<PlacementResult> set_heat_tags(std::shared_ptr<PlacementTags> tags, PlacementAnnouncer node,
                                        std::vector<std::pair<uint64_t, std::optional<double>>> rates);
// Registers `holder` for `id` and announces the candidate tag unless the
// current set already carries it. Failures are dropped.
rt::Task<void> announce_replica_candidate(std::shared_ptr<PlacementTags> tags, PlacementAnnouncer node, ReplicaId id,
                                          uint64_t holder);
// Removes the candidate tag of `id`; announces only when one was removed.
rt::Task<PlacementResult> withdraw_replica_candidate_tag(std::shared_ptr<PlacementTags> tags, PlacementAnnouncer node,
                                                         ReplicaId id);

}  // namespace zor::mesh
