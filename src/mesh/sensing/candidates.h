// The candidate serving nodes of a sensing interest name, read off the
// capability fold: one `SensingCandidate` per node with an entry offering
// the name, in ascending node-id order. Registrations and the re-planning
// lookups build their candidates here, so both select from the same list.
//
// A candidate is `available` when its entity id is known and, on a node
// with an explicit sensing fleet root, equals that root; without one, any
// identified node may serve (the node's own entity id as the root would
// leave every node able to select only itself). It is `accepting` when it
// is reachable. Target selection keeps the candidates that are both and
// orders them by `rank_key` (the proximity estimate), equal estimates in
// node-id order.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "mesh/sensing/targets.h"
#include "mesh/sensing/wire.h"

namespace zor::mesh::sensing {

// One fold entry as the candidates see it.
struct SensingFoldEntry {
  uint64_t node_id = 0;
  uint64_t seq = 0;
  std::vector<std::string> tags;
};

// What the node knows of the nodes it reads from the fold.
struct SensingCandidateSources {
  uint64_t local_node_id = 0;
  Id32 local_entity{};
  // The explicit sensing fleet root; absent: the node's own entity id is
  // its root.
  std::optional<Id32> fleet_root;
  // A node's entity id (a peer's bound entity, or the one its announcement
  // names); nothing when unknown.
  std::function<std::optional<Id32>(uint64_t node)> entity_of;
  // A session with the node, or a live route to it.
  std::function<bool(uint64_t node)> has_path;
  // The proximity estimate to the node.
  std::function<Duration(uint64_t node)> latency;
  // Whether this node serves the zrpc service with an access other than
  // public: such a service is never disclosed through this node's own
  // candidacy.
  std::function<bool(std::string_view service)> serves_non_public;
};

std::vector<SensingCandidate> sensing_candidates(const std::string& name, std::span<const SensingFoldEntry> entries,
                                                 const SensingCandidateSources& src);

}  // namespace zor::mesh::sensing
