// SensingTable: who currently wants which sensing stream.
//
// A stream (name, interest id, origin) holds one subscription per subscriber
// (with the interval it asks for and a lease), an optional floor below which
// no interval is accepted, the effective interval (the smallest interval of
// the live subscriptions at the last recomputation) and a copy of the
// stream's continuity state. A count per subscriber bounds how many streams
// it may hold. Operations that add, remove or expire subscriptions report
// whether the effective interval changed, since the delivery, relay and
// origin paths must re-announce or stop a stream whose interval moved.
//
// Plain single-threaded structure: the owner keeps it behind its mutex, and
// every operation takes `now` (monotonic nanoseconds) instead of reading a
// clock. Invariants: for every subscriber, `subscriber_count` equals the
// number of streams holding it; a stream emptied by any removal operation
// except `SensingStreamEntry::remove_subscription` is removed with it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/duration.h"
#include "mesh/sensing/instant.h"
#include "mesh/sensing/wire.h"

namespace zor::mesh::sensing {

struct SensingStreamKey {
  std::string name;
  InterestId interest_id{};
  uint64_t origin = 0;
  friend bool operator==(const SensingStreamKey&, const SensingStreamKey&) = default;
};

// Hashes a stream key under a per-instance random seed, so peers cannot aim
// keys at one bucket.
struct SensingStreamKeyHash {
  uint64_t seed;
  SensingStreamKeyHash();
  size_t operator()(const SensingStreamKey& k) const noexcept;
};

struct SensingSubscriber {
  enum class Kind : uint8_t { Local = 0, Plan = 1, Audience = 2, Peer = 3 };
  Kind kind = Kind::Local;
  uint64_t node = 0;  // Peer only; zero otherwise

  static SensingSubscriber local() { return {Kind::Local, 0}; }
  static SensingSubscriber plan() { return {Kind::Plan, 0}; }
  static SensingSubscriber audience() { return {Kind::Audience, 0}; }
  static SensingSubscriber peer(uint64_t node) { return {Kind::Peer, node}; }
  bool is_local() const { return kind == Kind::Local || kind == Kind::Plan; }

  uint64_t node_key() const { return kind == Kind::Peer ? node : 0; }
  friend bool operator==(const SensingSubscriber& a, const SensingSubscriber& b) {
    return a.kind == b.kind && a.node_key() == b.node_key();
  }
  friend bool operator<(const SensingSubscriber& a, const SensingSubscriber& b) {
    return std::pair(a.kind, a.node_key()) < std::pair(b.kind, b.node_key());
  }
};

struct SensingSubscription {
  Id32 audience{};
  Duration interval;
  Duration lease;
  Instant expires_at = 0;
  // Live while `expires_at` is later than `now`; equal counts as expired.
  bool live(Instant now) const { return expires_at > now; }
};

struct IntervalChange {
  enum class Kind : uint8_t { Unchanged, Changed, Cleared };
  Kind kind = Kind::Unchanged;
  Duration interval;  // Changed only

  static IntervalChange unchanged() { return {}; }
  static IntervalChange changed(Duration d) { return {Kind::Changed, d}; }
  static IntervalChange cleared() { return {Kind::Cleared, {}}; }
  friend bool operator==(const IntervalChange&, const IntervalChange&) = default;
};

struct SensingStreamEntry {
  std::optional<Duration> min_interval;
  std::optional<Duration> effective_interval;
  std::map<SensingSubscriber, SensingSubscription> subscriptions;
  uint8_t continuity = 0;

  bool contains_subscriber(const SensingSubscriber& s) const { return subscriptions.contains(s); }
  // Does not touch the table's counts: the caller releases the subscriber.
  std::optional<SensingSubscription> remove_subscription(const SensingSubscriber& s);
  // Smallest interval of the live subscriptions (all of them, or Local and
  // Plan only); not stored.
  std::optional<Duration> live_min_interval(Instant now, bool local_only = false) const;
};

struct SubscribeOutcome {
  enum class Kind : uint8_t { Accepted, BelowMinInterval, SubscriberLimitReached };
  Kind kind = Kind::Accepted;
  IntervalChange change;  // Accepted
  Duration min_interval;  // BelowMinInterval
  bool accepted() const { return kind == Kind::Accepted; }
};

using StreamChanges = std::vector<std::pair<SensingStreamKey, IntervalChange>>;

class SensingTable {
 public:
  using Streams = std::unordered_map<SensingStreamKey, SensingStreamEntry, SensingStreamKeyHash>;

  explicit SensingTable(uint64_t max_streams_per_subscriber);

  SubscribeOutcome subscribe(const SensingStreamKey& key, const SensingSubscriber& sub, Duration interval,
                             Duration lease, const Id32& audience, Instant now);
  // Recomputes and stores the effective interval of the stream.
  IntervalChange refresh_effective_interval(const SensingStreamKey& key, Instant now);
  void release_subscribers(const std::vector<SensingSubscriber>& subs);
  // Removes the peer from every stream; streams left empty go too.
  StreamChanges remove_peer(uint64_t node, Instant now);

  const SensingStreamEntry* find(const SensingStreamKey& key) const;
  SensingStreamEntry* find_mut(const SensingStreamKey& key);
  const SensingSubscription* find_subscription(const SensingStreamKey& key, const SensingSubscriber& sub) const;
  // Live subscribers of the stream in subscriber order; empty when absent.
  std::vector<SensingSubscriber> live_subscribers(const SensingStreamKey& key, Instant now) const;
  std::optional<Duration> live_min_interval(const SensingStreamKey& key, Instant now, bool local_only = false) const;

  struct FloorResult {
    std::vector<SensingSubscriber> removed;
    IntervalChange change;
  };
  // Sets the stream's floor and evicts the subscriptions strictly below it.
  // The change is computed against `now` but not stored (the caller re-reads
  // the stream); a stream left empty is removed. Absent stream: nothing.
  FloorResult set_min_interval(const SensingStreamKey& key, Duration floor, Instant now);
  // Clears the floor of every stream of one origin; returns how many had one.
  size_t clear_min_intervals(uint64_t origin);
  // Removes `sub` from every stream of the interest (of one origin when
  // given), storing each recomputed interval; empty streams go.
  StreamChanges remove_subscriber_everywhere(const InterestId& id, std::optional<uint64_t> origin,
                                             const SensingSubscriber& sub, Instant now);
  // Removes a stream with all its subscribers (their counts released).
  std::optional<SensingStreamEntry> remove_stream(const SensingStreamKey& key);
  // Drops every subscription with `expires_at` not later than `now`, storing
  // each recomputed interval; empty streams go.
  StreamChanges expire(Instant now);

  uint64_t subscriber_count(const SensingSubscriber& sub) const;
  uint64_t max_streams_per_subscriber() const { return max_per_subscriber_; }
  const Streams& streams() const { return streams_; }
  size_t size() const { return streams_.size(); }

 private:
  static IntervalChange compare(const std::optional<Duration>& old, const std::optional<Duration>& now_min);
  void release_one(const SensingSubscriber& s);

  Streams streams_;
  std::map<SensingSubscriber, uint64_t> subscriber_streams_;
  uint64_t max_per_subscriber_;
};

}  // namespace zor::mesh::sensing
