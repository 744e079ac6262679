// What the node does when the failure detector reports a peer failed or
// recovered. Both handlers run to completion on the reporting thread,
// without waiting for the network (a beacon burst is a detached task), and
// hold shared references to the components they touch, never the node.
//
// on_peer_failed, in this order:
//   1  routes through the peer are repaired (RouteFailover::peer_failed);
//   2  (channel subscriptions: with the channels)
//   3-7  the peer's entries of side tables (a) to (e) go;
//   8-10 (entity, origin, capability records: with announcements)
//   11 the peer is recorded as departed (DepartedPeers);
//   12 a pingwave about the peer goes to the other peers (peer notice);
//   13 the proximity graph's link from this node to the peer goes;
//   14 the peer's entry of side table (f) goes;
//   15 nothing is kept from step 2.
// on_peer_recovered: 1 a route to the peer is reinstalled
// (RouteFailover::peer_recovered); 2 one beacon round is requested
// (schedule_beacon_burst with no extra rounds); 3 (continuity: with sensing).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "mesh/liveness/beacon_burst.h"
#include "mesh/session/failure_detector.h"
#include "mesh/session/route_failover.h"

namespace zor::mesh {

// Peers that left, each with its departure number (from 1, never reused).
// Holds at most kCapacity peers: the peer that would make it more clears
// it first.
class DepartedPeers {
 public:
  static constexpr size_t kCapacity = 4096;
  uint64_t record(uint64_t node_id);
  std::optional<uint64_t> departure_of(uint64_t node_id) const;
  size_t size() const;

 private:
  mutable std::mutex lock_;
  std::unordered_map<uint64_t, uint64_t> departed_;  // guarded by lock_
  uint64_t next_ = 1;                                 // guarded by lock_
};

// The per-peer side tables a failure clears, each by a removal its owner
// installs at construction (before the handlers are shared). Slots 0..4
// are tables (a)..(e), cleared in that order; slot 5 is table (f), cleared
// last.
struct PeerSideTables {
  static constexpr size_t kSlots = 6;
  std::array<std::function<void(uint64_t node_id)>, kSlots> remove;
};

struct Routing;

// Handlers a component installs once the node is assembled (the context is
// built before the components exist). Each may be empty.
struct PeerHealthHooks {
  std::function<void(uint64_t node_id)> failed;     // runs before step 1
  std::function<void(uint64_t node_id)> recovered;  // step 3
};

struct PeerHealthContext {
  std::shared_ptr<RouteFailover> failover;
  // Steps 12-13: the pingwave about the lost peer and its proximity link.
  // Weak: the detector (and a task holding it) may outlive the node, and
  // must not keep its socket open through the pingwave parts.
  std::weak_ptr<const Routing> routing;
  std::shared_ptr<DepartedPeers> departed;
  std::shared_ptr<const PeerSideTables> side_tables;  // may be null
  BeaconBurstInputs bursts;
  // Steps 8-9: the peer's entity pin, its origin entry and its proof's
  // session binding go. May be empty.
  std::function<void(uint64_t node_id)> forget_peer_entity;
  // Step 10: moves the records a failed peer published out of the
  // capability fold. May be empty.
  std::function<void(uint64_t node_id)> retire_capability_records;
  // The sensing re-examination of a failure and the continuity signal of a
  // recovery; filled while the node is built, before any event.
  std::shared_ptr<PeerHealthHooks> hooks;
};

void on_peer_failed(const PeerHealthContext& ctx, const PeerHealthEvent& e);
void on_peer_recovered(const PeerHealthContext& ctx, const PeerHealthEvent& e);

// The detector's two handlers over one shared context.
PeerHealthHandlers make_peer_health_handlers(std::shared_ptr<const PeerHealthContext> ctx);

}  // namespace zor::mesh
