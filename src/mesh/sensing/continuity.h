// Continuity: per followed stream, the deadline by which the next fresh
// attestation must arrive and what the last one said.
//
// The deadline is the instant of the last reset or advance plus a window:
// `interval` x `miss_count` in the steady state, max(`interval`, the
// origin's period) x `miss_count` after a resynchronisation. Windows saturate
// at the largest duration and deadlines at the largest instant, so no
// interval or period a peer states can overflow the arithmetic.
#pragma once

#include <cstdint>
#include <optional>
#include <unordered_map>

#include "base/duration.h"
#include "mesh/sensing/instant.h"
#include "mesh/sensing/table.h"
#include "mesh/sensing/wire.h"

namespace zor::mesh::sensing {

enum class ContinuityState : uint8_t { Steady = 0, Synced = 1, Broken = 2 };

inline constexpr uint8_t kTransitionReset = 255;
inline constexpr uint8_t kTransitionEpoch = 1;
inline constexpr uint8_t kTransitionAdvance = 2;

struct ContinuitySample {
  Duration period;
  std::optional<Duration> window;
  uint64_t epoch = 0;
  uint64_t revision = 0;
  uint64_t sequence = 0;
  uint8_t status = 0;
  bool resync = false;

  static ContinuitySample of(const SensingAttestation& a, bool resync) {
    return {a.period, a.window, a.epoch, a.revision, a.sequence, a.status, resync};
  }
};

struct ContinuityEntry {
  Instant deadline = 0;
  Duration interval;
  std::optional<Duration> last_period;  // absent until the first observation
  Instant last_seen = 0;
  std::optional<Duration> last_window;
  uint64_t last_epoch = 0;
  uint64_t last_revision = 0;
  uint64_t last_sequence = 0;
  uint8_t last_status = 0;
  uint8_t last_verdict = 0;
  uint32_t miss_count = 0;
  ContinuityState state = ContinuityState::Steady;
  uint8_t last_transition = kTransitionReset;

  static ContinuityEntry create(Instant now, Duration interval, uint32_t miss_count);
  bool observed() const { return last_period.has_value(); }
  // Returns the verdict byte (a ContinuityState value).
  uint8_t observe(Instant now, const ContinuitySample& s);
  void set_interval(Duration i);
  // 1 / 2 in Steady by status, the status in Synced, 2 in Broken; 2 before
  // the first observation.
  uint8_t view() const;
  // The periodic upkeep's lapse rule: a live entry whose deadline is not
  // later than `now` becomes Broken. Returns true when it changed.
  bool mark_lapsed(Instant now);
};

class ContinuityTracker {
 public:
  using Map = std::unordered_map<SensingStreamKey, ContinuityEntry, SensingStreamKeyHash>;

  ContinuityEntry& ensure(const SensingStreamKey& key, Duration interval, uint32_t miss_count, Instant now);
  // Observes a signed attestation; true when the stream's observable state
  // (view, window or revision) changed.
  bool touch(const SensingStreamKey& key, const SensingAttestation& a, bool resync, Duration interval,
             uint32_t miss_count, Instant now);
  const ContinuityEntry* find(const SensingStreamKey& key) const;
  ContinuityEntry* find_mut(const SensingStreamKey& key);
  bool remove(const SensingStreamKey& key) { return map_.erase(key) > 0; }
  Map& entries() { return map_; }
  const Map& entries() const { return map_; }

 private:
  Map map_;
};

}  // namespace zor::mesh::sensing
