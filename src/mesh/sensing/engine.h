// SensingDeliveryEngine: the delivering side of sensing on a node.
//
// It holds the subscriptions to the streams the node originates or relays,
// the last sample of each stream and its continuity, and decides on every
// publish which subscribers receive the sample now. Deliveries to one
// subscriber are spaced by at least its interval, except that a change of
// `status` goes out at once; a new subscriber receives the last sample
// immediately. The freshness guard drops samples older than, or repeating,
// what was accepted for the same (origin, interest id); it is bounded
// (8,192 entries, trimmed to 6,144 in one pass).
//
// Used only under its owner's mutex; never reads a clock.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <unordered_map>
#include <vector>

#include "mesh/sensing/continuity.h"
#include "mesh/sensing/table.h"

namespace zor::mesh::sensing {

struct SensingSample {
  std::string name;
  InterestId interest_id{};
  uint64_t origin = 0;
  uint64_t revision = 0;
  Duration period;
  std::optional<Duration> window;
  uint64_t epoch = 0;
  uint64_t sequence = 0;
  Id32 subject{};
  uint8_t status = 0;

  SensingStreamKey key() const { return {name, interest_id, origin}; }
  static SensingSample of(const SensingAttestation& a) {
    return {a.name, a.interest_id, a.origin, a.revision, a.period, a.window, a.epoch, a.sequence, a.subject, a.status};
  }
  friend bool operator==(const SensingSample&, const SensingSample&) = default;
};

struct SensingDelivery {
  SensingSubscriber to;
  SensingSample sample;
  bool resync = false;
};

struct SensingStreamState {
  std::optional<SensingSample> last_sample;
  ContinuityEntry continuity;
  // The earliest due instant last scheduled for the stream (see
  // next_due_change); kept by the emission side.
  std::optional<Instant> scheduled_due;
};

struct SensingDeliveryState {
  bool has_last = false;
  uint64_t last_epoch = 0;  // last_position, meaningful with has_last
  uint64_t last_sequence = 0;
  Instant next_allowed = 0;
  bool pending = false;
  uint8_t delivered_status = 255;
};

enum class FreshnessVerdict : uint8_t { Accepted = 0, NotNewer = 1, OlderEpoch = 2, Conflict = 3, Blocked = 4 };

struct FreshnessEntry {
  uint64_t epoch = 0;
  uint64_t sequence = 0;
  Id32 subject{};
  bool conflict = false;
  uint64_t conflict_epoch = 0;
  uint64_t last_touch = 0;
};

class SensingDeliveryEngine {
 public:
  static constexpr size_t kFreshnessCap = 8192;
  static constexpr size_t kFreshnessTrimTo = 6144;

  SensingDeliveryEngine(uint64_t max_streams_per_subscriber, uint32_t miss_count);

  struct SubscribeResult {
    SubscribeOutcome outcome;
    std::optional<SensingDelivery> immediate;
  };
  SubscribeResult subscribe(const SensingStreamKey& key, const SensingSubscriber& sub, Duration interval,
                            Duration lease, const Id32& audience, Instant now);
  std::vector<SensingDelivery> publish(Instant now, const SensingSample& s, bool resync);
  FreshnessVerdict check_freshness(uint64_t origin, const InterestId& id, uint64_t epoch, uint64_t sequence,
                                   const Id32& subject);
  void forget_stream(const SensingStreamKey& key);
  void purge_delivery_states(Instant now);

  SensingTable& table() { return table_; }
  const SensingTable& table() const { return table_; }
  const SensingStreamState* stream(const SensingStreamKey& key) const;
  SensingStreamState* stream_mut(const SensingStreamKey& key);
  const SensingDeliveryState* delivery(const SensingStreamKey& key, const SensingSubscriber& sub) const;
  SensingDeliveryState* delivery_mut(const SensingStreamKey& key, const SensingSubscriber& sub);
  std::unordered_map<SensingStreamKey, SensingStreamState, SensingStreamKeyHash>& streams() { return streams_; }
  size_t freshness_size() const { return freshness_.size(); }
  size_t delivery_count() const;
  uint32_t miss_count() const { return miss_count_; }

 private:
  using FreshKey = std::pair<uint64_t, InterestId>;
  struct FreshKeyHash {
    uint64_t seed;
    FreshKeyHash();
    size_t operator()(const FreshKey& k) const noexcept;
  };
  void trim_freshness();

  std::unordered_map<FreshKey, FreshnessEntry, FreshKeyHash> freshness_;
  uint64_t touch_counter_ = 0;
  SensingTable table_;
  std::unordered_map<SensingStreamKey, SensingStreamState, SensingStreamKeyHash> streams_;
  // Per stream, per subscriber: the delivery pacing.
  std::unordered_map<SensingStreamKey, std::map<SensingSubscriber, SensingDeliveryState>, SensingStreamKeyHash>
      deliveries_;
  uint32_t miss_count_;
};

}  // namespace zor::mesh::sensing
