// The map-reduce group the workflow exports take: the shard task ids, in
// the caller's order, and the reduce task id. Immutable once made.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

struct ShardGroup {
  // Absent in every group the C interface makes; when present, fan-out also
  // links each shard task to it.
  std::optional<uint64_t> parent;
  std::vector<uint64_t> shards;
  uint64_t reduce = 0;
};
