// SensingReplayCache: what a relay (and a subscriber) holds per stream.
//
//   held_attestations     stream -> last signed attestation received; a new
//                         subscriber is replayed this one, upkeep re-delivers it
//   relay_stream_records  stream -> instant the relay last wrote the stream
//   origin_records        origin node id -> instant of the last word from it
//   stream_continuity     stream -> continuity of the node's own subscriptions
//   deliveries            (stream, subscriber) -> pacing of re-deliveries
//   tracker               continuity of streams the node follows
//
// Plain maps behind the owner's mutex. Every peer-fed map here is bounded by
// the streams the node's own table holds; the upkeep prunes delivery states
// whose subscription is gone (`prune_deliveries`) and relay records older
// than the lease (`expire_relay_records`).
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <unordered_map>
#include <vector>

#include "mesh/sensing/continuity.h"
#include "mesh/sensing/engine.h"
#include "mesh/sensing/table.h"
#include "mesh/sensing/wire.h"

namespace zor::mesh::sensing {

class SensingReplayCache {
 public:
  template <class V>
  using KeyMap = std::unordered_map<SensingStreamKey, V, SensingStreamKeyHash>;

  const SignedSensingAttestation* held_attestation(const SensingStreamKey& key) const;
  // Keeps the attestation as the stream's last; returns the one it replaced.
  std::optional<SignedSensingAttestation> hold(const SensingStreamKey& key, SignedSensingAttestation a);

  bool has_delivery_state(const SensingStreamKey& key, const SensingSubscriber& sub) const;
  // Inserts a delivery state unless one exists; true when inserted.
  bool insert_delivery_state(const SensingStreamKey& key, const SensingSubscriber& sub,
                             const SensingDeliveryState& st);
  SensingDeliveryState* delivery_state(const SensingStreamKey& key, const SensingSubscriber& sub);
  // Drops the delivery states for which `keep(key, subscriber)` is false
  // (the upkeep passes "the subscription is still live in the table").
  size_t prune_deliveries(const std::function<bool(const SensingStreamKey&, const SensingSubscriber&)>& keep);

  void set_stream_interval(const SensingStreamKey& key, std::optional<Duration> interval);

  void note_relay(const SensingStreamKey& key, Instant now) { relay_stream_records_[key] = now; }
  bool remove_relay(const SensingStreamKey& key) { return relay_stream_records_.erase(key) > 0; }
  // Removes the relay record, then its origin when no held or relayed key
  // names it any more.
  void drop_relay_record(const SensingStreamKey& key);
  // Removes relay records at least `lease` old; then the origins no other
  // held or relayed key names. Returns the removed keys.
  std::vector<SensingStreamKey> expire_relay_records(Instant now, Duration lease);

  void note_origin(uint64_t origin, Instant now) { origin_records_[origin] = now; }
  bool remove_origin(uint64_t origin) { return origin_records_.erase(origin) > 0; }
  bool has_origin(uint64_t origin) const { return origin_records_.contains(origin); }

  // Removes the key from held attestations, stream continuity, deliveries
  // and the tracker, then its origin when no held or relayed key names it.
  void forget_stream(const SensingStreamKey& key);
  // Relay-side forgetting of a cleared stream: the relay record and the held
  // attestation only.
  void forget_relay_stream(const SensingStreamKey& key);

  KeyMap<ContinuityEntry>& stream_continuity() { return stream_continuity_; }
  ContinuityTracker& tracker() { return tracker_; }
  const KeyMap<SignedSensingAttestation>& held() const { return held_; }
  const KeyMap<Instant>& relay_records() const { return relay_stream_records_; }
  size_t delivery_count() const;

 private:
  bool origin_named(uint64_t origin) const;
  void drop_origin_if_unnamed(uint64_t origin);

  KeyMap<SignedSensingAttestation> held_;
  KeyMap<Instant> relay_stream_records_;
  std::unordered_map<uint64_t, Instant> origin_records_;
  KeyMap<ContinuityEntry> stream_continuity_;
  KeyMap<std::map<SensingSubscriber, SensingDeliveryState>> deliveries_;
  ContinuityTracker tracker_;
};

}  // namespace zor::mesh::sensing
