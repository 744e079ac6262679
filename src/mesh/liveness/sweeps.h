// The tables the maintenance cycle ages out, each with its sweep.
//
//   PresenceTable      per node two optional halves, each with the
//                      monotonic instant it was last refreshed, and a change
//                      stamp; a half older than the sweep TTL is cleared,
//                      an entry left with none is removed.
//   StampedEntries     per node the monotonic instant it was stored; an
//                      entry stored before now - TTL is removed.
//   TransientPeerMarks per node a monotonic instant; a mark 40 s old or
//                      older (whole seconds) is removed.
//
// The sweep TTL is 3 x session_timeout (LivenessLimits::sweep_ttl). Ages
// saturate: an instant after now has age 0. Each sweep holds one shard's
// write lock at a time.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>

#include "base/duration.h"
#include "base/sharded_map.h"

namespace zor::mesh {

class PresenceTable {
 public:
  struct Entry {
    std::array<std::optional<uint64_t>, 2> halves;  // refresh instants
    uint64_t stamp = 0;                             // change stamp
  };

  explicit PresenceTable(size_t shard_count) : entries_(shard_count) {}

  // Half `half` (0 or 1) of the node's entry was refreshed at `now_ns`; the
  // entry takes the next change stamp.
  void refresh(uint64_t node_id, size_t half, uint64_t now_ns);
  std::optional<Entry> entry(uint64_t node_id) const { return entries_.get(node_id); }

  // Returns the number of entries removed.
  size_t sweep(uint64_t now_ns, Duration ttl);

  // Entries with at least one half.
  uint64_t live_count() const noexcept { return live_.load(std::memory_order_relaxed); }
  bool wrapped() const noexcept { return wrapped_.load(std::memory_order_relaxed); }
  void set_next_stamp_for_testing(uint64_t v) noexcept { next_stamp_.store(v); }

 private:
  uint64_t take_stamp() noexcept;

  ShardedMap<uint64_t, Entry> entries_;
  std::atomic<uint64_t> live_{0};
  std::atomic<uint64_t> next_stamp_{0};
  std::atomic<bool> wrapped_{false};
};

class StampedEntries {
 public:
  explicit StampedEntries(size_t shard_count) : entries_(shard_count) {}

  void store(uint64_t node_id, uint64_t now_ns);
  bool contains(uint64_t node_id) const { return entries_.contains(node_id); }
  uint64_t count() const noexcept { return count_.load(std::memory_order_relaxed); }

  // Removes the entries stored before now - ttl (one stored exactly then
  // stays). Skipped (0) when now - ttl lies before the clock's origin.
  size_t sweep(uint64_t now_ns, Duration ttl);

 private:
  ShardedMap<uint64_t, uint64_t> entries_;
  std::atomic<uint64_t> count_{0};
};

class TransientPeerMarks {
 public:
  static constexpr uint64_t kLifetimeSecs = 40;

  explicit TransientPeerMarks(size_t shard_count) : marks_(shard_count) {}

  void mark(uint64_t node_id, uint64_t now_ns) { marks_.insert(node_id, now_ns); }
  bool contains(uint64_t node_id) const { return marks_.contains(node_id); }
  void forget(uint64_t node_id) { marks_.remove(node_id); }
  size_t sweep(uint64_t now_ns);

 private:
  ShardedMap<uint64_t, uint64_t> marks_;
};

}  // namespace zor::mesh
