// SensingEmissionScheduler: which of this node's own streams it emits, and
// how often.
//
// The origin of a stream hands each accepted subscription to the scheduler
// with the stream's smallest live interval. The scheduler never emits more
// often than its floor: an interval below the floor is answered `Floor`
// (the origin then raises the stream's floor and sends a floor notice). A
// scheduled stream is checked every max(floor, interval / 2); the emission
// task takes the streams whose check is due (`take_due`).
//
// Entries are keyed by interest id. An entry made only by `next_attestation`
// (a floor notice) is not scheduled; it keeps the interest's sequence
// counter. At most 1,024 streams are scheduled at once; past 8,192 entries
// the unscheduled ones go, least recently used first, down to 6,144.
//
// Plain structure behind its owner's mutex; instants are passed in.
#pragma once

#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

#include "base/duration.h"
#include "mesh/sensing/instant.h"
#include "mesh/sensing/table.h"
#include "mesh/sensing/wire.h"

namespace zor::mesh::sensing {

// The event and status of the attestations the emission task builds while
// no provider states otherwise: "no sample" (kind 3, class 2). Floor
// notices carry kOwnAttestationEvent (kind 5) instead.
inline constexpr SensingEvent kNoSampleEvent{3, 0};
inline constexpr uint8_t kNoSampleStatus = 2;

class SensingEmissionScheduler {
 public:
  static constexpr uint64_t kMaxScheduled = 1024;
  static constexpr size_t kEvictAbove = 8192;
  static constexpr size_t kEvictTo = 6144;

  struct ScheduledStream {
    bool scheduled = false;
    SensingInterest interest;  // meaningful while scheduled
    Duration check_period;
    Instant changed_at = 0;
    Instant next_due = 0;
    uint64_t schedule_stamp = 0;
    uint64_t sequence_count = 0;
    uint64_t last_counter = 0;
  };

  enum class Outcome : uint8_t { Scheduled, Floor, Full };
  struct ScheduleResult {
    Outcome outcome = Outcome::Scheduled;
    Duration floor;  // Floor: the period to announce
  };

  // `floor` zero counts as 50 ms.
  SensingEmissionScheduler(Duration floor, uint64_t origin, uint64_t epoch);

  ScheduleResult schedule(const SensingInterest& interest, Duration interval, Instant now);
  // Unschedules the interest unless it was scheduled after `snapshot` (a
  // counter value read earlier); true when unscheduled.
  bool remove(const InterestId& id, uint64_t snapshot);
  // The next attestation of the interest (sequence per interest, from 0).
  SensingAttestation next_attestation(const SensingInterest& interest, Duration period, uint64_t revision);

  // The earliest next-due instant of the scheduled streams.
  std::optional<Instant> earliest_due() const;
  struct Due {
    SensingInterest interest;
    Duration period;  // the stream's check period
  };
  // The scheduled streams due at `now`, their next check moved on by their
  // period (saturating).
  std::vector<Due> take_due(Instant now);

  Duration floor() const { return floor_; }
  uint64_t origin() const { return origin_; }
  uint64_t epoch() const { return epoch_; }
  uint64_t counter() const { return counter_; }
  uint64_t active() const { return active_; }
  const ScheduledStream* find(const InterestId& id) const;
  size_t size() const { return streams_.size(); }

 private:
  struct IdHash {
    size_t operator()(const InterestId& id) const noexcept;
  };
  void evict_idle();

  Duration floor_;
  uint64_t origin_;
  uint64_t epoch_;
  uint64_t counter_ = 0;
  uint64_t active_ = 0;
  std::unordered_map<InterestId, ScheduledStream, IdHash> streams_;
};

}  // namespace zor::mesh::sensing
