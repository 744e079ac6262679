// SensingForwardThrottle: at most one forwarded interest per (origin,
// interest id) in each gap. The map is fed by peers' interests, so it is
// bounded: past 4,096 entries every entry older than 100 ms is swept on
// insertion, and a hard cap refuses (and counts) new pairs while the map
// is still full of recent ones.
#pragma once

#include <cstdint>
#include <mutex>
#include <unordered_map>

#include "mesh/sensing/engine.h"
#include "mesh/sensing/instant.h"
#include "mesh/sensing/wire.h"

namespace zor::mesh::sensing {

class SensingForwardThrottle {
 public:
  static constexpr size_t kSweepAbove = 4096;
  static constexpr Instant kSweepAge = 100'000'000;  // 100 ms in nanoseconds
  static constexpr size_t kHardCap = 65536;

  // The gap of a forward: half the lease, at most 100 ms.
  static Duration gap_for_lease(Duration lease);

  // True when no forward of the pair is recorded or at least `gap` has
  // passed since it (a recorded instant after `now` counts as no time
  // passed); records `now` whenever it returns true. Thread-safe.
  bool allow(uint64_t origin, const InterestId& id, Duration gap, Instant now);
  size_t size() const;
  uint64_t refused_full() const;

 private:
  struct Key {
    uint64_t origin;
    InterestId id;
    friend bool operator==(const Key&, const Key&) = default;
  };
  struct KeyHash {
    uint64_t seed;
    KeyHash();
    size_t operator()(const Key& k) const noexcept;
  };
  mutable std::mutex mu_;
  std::unordered_map<Key, Instant, KeyHash> last_;
  uint64_t refused_full_ = 0;
};

}  // namespace zor::mesh::sensing
