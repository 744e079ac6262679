// Sensing target selection: which candidate nodes serve an interest.
// Keeps the available, accepting candidates the scope admits, orders them by
// `rank_key` (stable), and cuts the list into primaries and standbys by the
// cardinality and the node's target settings. Pure function.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "mesh/sensing/wire.h"

namespace zor::mesh::sensing {

// One node that may serve an interest name: built from the capability fold
// by `sensing_candidates` (mesh/sensing/candidates.h) for registrations and
// for the re-planning lookups alike.
struct SensingCandidate {
  struct Label {
    std::string key;
    std::string value;
    Id32 issuer{};  // digest of the audience that issued the label
  };
  // Every distinct tag of the node's fold entries in byte order, split at
  // the first '=', issued under the node's entity id; empty when that
  // entity is unknown.
  std::vector<Label> labels;
  std::vector<Id32> groups;  // none are known from the fold
  Duration rank_key;         // the proximity estimate; smaller is preferred
  uint64_t node_id = 0;
  // The highest fold sequence among the node's entries offering the name.
  uint64_t seq = 0;
  // The node's entity id is known and equals this node's sensing root.
  bool root_match = false;
  // The node may serve: its entity is known (its attestations can be
  // verified) and it belongs to the node's sensing root when one is set.
  bool available = false;
  // The node is reachable: this node, a session, or a live route.
  bool accepting = false;
};

struct SensingTargetConfig {
  uint64_t default_targets = 0;
  uint64_t standby_targets = 0;
  uint64_t max_targets = 0;
  uint64_t max_all_targets = 0;
};

struct SensingTargetPlan {
  std::vector<uint64_t> primary;
  std::vector<uint64_t> standby;
  friend bool operator==(const SensingTargetPlan&, const SensingTargetPlan&) = default;
};

struct SensingTargetError {
  enum class Kind : uint8_t { TooManyCandidates, TargetAboveMaximum };
  Kind kind = Kind::TooManyCandidates;
  uint64_t got = 0;    // admitted candidates, or the requested count
  uint64_t limit = 0;  // max_all_targets, or max_targets
  friend bool operator==(const SensingTargetError&, const SensingTargetError&) = default;
};

Result<SensingTargetPlan, SensingTargetError> select_sensing_targets(const SensingScope& scope,
                                                                     const SensingCardinality& cardinality,
                                                                     const std::vector<SensingCandidate>& candidates,
                                                                     const Id32& audience,
                                                                     const SensingTargetConfig& config);

}  // namespace zor::mesh::sensing
