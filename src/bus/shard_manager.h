// The shard set of one event bus: the shards and their rings, the rule that
// maps a routing hash to a shard, and the count of events that found none.
// Shards are never added or removed and weights never change after
// construction, so the shard table and the routing table are built once and
// are immutable from then on: readers use them by plain reference, with no
// lock and no reference count on the per-event path. They live as long as
// the manager, which every reader holds a reference to.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/hash.h"
#include "bus/config.h"
#include "bus/ring_buffer.h"

namespace zor::bus {

struct ShardTable {
  ShardTable() = default;
  // Never copied: readers refer to the manager's one table.
  ShardTable(const ShardTable&) = delete;
  ShardTable& operator=(const ShardTable&) = delete;

  std::vector<std::shared_ptr<Shard>> shards;      // in position order
  std::vector<std::shared_ptr<ShardStats>> stats;  // the same shards' counters, same order
  std::unordered_map<uint16_t, size_t> index;      // shard id -> position
};

enum class ShardState : uint8_t { Active };

struct MappedShard {
  uint16_t id = 0;
  ShardState state = ShardState::Active;
  double weight = 0.0;
  uint64_t created_at = 0;  // monotonic nanoseconds
  std::shared_ptr<ShardMetrics> metrics;
};

// Weighted routing, present only with a scaling policy. Routing goes over
// the ids of the Active shards whose weight is within 0.1 of the smallest.
class ShardMapper {
 public:
  ShardMapper(std::vector<MappedShard> shards, ScalingPolicy policy);

  const std::vector<uint16_t>& routing_table() const noexcept { return routing_table_; }
  const std::vector<MappedShard>& shards() const { return shards_; }
  const ScalingPolicy& policy() const { return policy_; }

  static std::vector<uint16_t> build_routing_table(const std::vector<MappedShard>& shards);

 private:
  std::vector<MappedShard> shards_;
  ScalingPolicy policy_;
  std::vector<uint16_t> routing_table_;
};

class ShardManager {
 public:
  // "none": the value route() returns when no shard can take an event.
  static constexpr uint16_t kNoShard = 65535;

  static std::shared_ptr<ShardManager> new_static(uint16_t num_shards, uint64_t ring_capacity, BackpressureMode mode);
  // Raises the policy's max_shards to min_shards, then to num_shards, and
  // validates it; the error is the policy's ConfigError.
  static Result<std::shared_ptr<ShardManager>, ConfigError> new_with_scaling(uint16_t num_shards,
                                                                             uint64_t ring_capacity,
                                                                             BackpressureMode mode,
                                                                             ScalingPolicy policy);

  // Where an event of a given routing hash goes: the shard's id and its
  // position in the table, or position kNone when no shard can take it.
  struct Placement {
    static constexpr uint16_t kNone = 65535;  // never a position: there are at most 65535 shards
    uint16_t shard_id = 0;
    uint16_t position = kNone;
    bool routable() const noexcept { return position != kNone; }
  };
  // floor(hash * n / 2^64) over the shard count, or over the mapper's
  // routing table; not routable when that table is empty or names an id the
  // shard table does not hold. Reads only immutable state.
  Placement place(uint64_t hash) const noexcept {
    if (placements_.empty()) return Placement{};
    return placements_[mul_high(hash, placements_.size())];
  }
  // The shard id alone, kNoShard when the routing table is empty.
  uint16_t route(uint64_t hash) const;
  // Position of a shard id in the given table: without a mapper the id
  // itself when below the table's size, with one the table's index.
  std::optional<size_t> position_in(const ShardTable& table, uint16_t shard_id) const;
  std::optional<size_t> position_of(uint16_t shard_id) const { return position_in(*table(), shard_id); }

  // The table, valid for as long as the manager.
  const ShardTable* table() const noexcept { return table_.get(); }
  // Ids of the current table, ascending.
  std::vector<uint16_t> shard_ids() const;
  // Inspects the shards one after another, each under its own lock; true
  // when none held an event at the moment it was looked at.
  bool all_empty() const;
  // Wakes every parked shard drainer; used when they are told to stop.
  void wake_idle_drainers() const;

  BackpressureMode mode() const { return mode_; }
  uint16_t num_shards() const { return num_shards_; }
  uint64_t ring_capacity() const { return ring_capacity_; }
  const ShardMapper* mapper() const { return mapper_.get(); }
  uint64_t unroutable() const { return unroutable_.load(std::memory_order_relaxed); }
  void add_unroutable(uint64_t n) { unroutable_.fetch_add(n, std::memory_order_relaxed); }

  ShardManager(uint16_t num_shards, uint64_t ring_capacity, BackpressureMode mode,
               std::unique_ptr<const ShardTable> table, std::unique_ptr<ShardMapper> mapper);

 private:
  BackpressureMode mode_;
  std::unique_ptr<const ShardTable> table_;
  // One entry per routing slot: without a mapper the shards 0 .. n-1, with
  // one the mapper's routing table; position kNone where the id is not in
  // the table.
  std::vector<Placement> placements_;
  uint64_t ring_capacity_;
  std::unique_ptr<ShardMapper> mapper_;
  std::atomic<uint64_t> unroutable_{0};
  uint16_t num_shards_;
};

}  // namespace zor::bus
