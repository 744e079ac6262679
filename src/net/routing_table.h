// RoutingTable: destination node id -> up to two routes, each naming the
// next hop to send to.
//
//   static route   set explicitly: by a caller naming a next hop, and by the
//                  installation of every session reached through another
//                  hop. Its `origin` is absent.
//   learned route  learned from a direct session with the destination, or
//                  from a relayed announcement of the destination; its
//                  `origin` is the node whose session taught it (the
//                  destination itself, or the neighbour that relayed).
//
// Update rules, common to every change: the destination's entry is held
// under its shard's write lock for the whole change; a new entry takes a
// fresh stamp; an existing one takes a fresh stamp only when a route's
// presence, origin, next hop, hops or active flag changed (not its time); an
// entry left without routes is removed. Stamps come from one change counter
// starting at 1 (the stamp is the counter's value before the increment);
// `wrapped` notes that it handed out 2^64 - 1 (the next stamp is then 0).
//
// The next hop of a destination is the route that is active and at most
// `max_route_age_ns` old; of two such routes the one with fewer hops, the
// learned one on a tie.
//
// Times are monotonic nanoseconds. Every operation that reads the clock
// has an overload taking `now_ns`, which is how tests move time.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "base/sharded_map.h"
#include "net/peer_addr.h"

namespace zor::net {

struct Route {
  std::optional<uint64_t> origin;  // absent in static routes
  uint64_t updated_at_ns = 0;      // monotonic, the route's last write
  PeerAddr next_hop;
  uint16_t hops = 1;
  bool active = true;
};

struct RouteEntry {
  std::optional<Route> static_route;
  std::optional<Route> learned_route;
  uint64_t stamp = 0;
};

// Which of an entry's two routes.
enum class RouteSlot : uint8_t { static_route, learned_route };

// A copy of one entry with each route's freshness (active and not older
// than the table's maximum age) and the route a lookup would choose.
struct RouteView {
  RouteEntry entry;
  bool static_fresh = false;
  bool learned_fresh = false;
  std::optional<RouteSlot> best;

  const Route* best_route() const {
    if (!best) return nullptr;
    return *best == RouteSlot::static_route ? &*entry.static_route : &*entry.learned_route;
  }
};

class RoutingTable {
 public:
  // The maximum route age starts at 2^64 - 1 (routes never go stale).
  explicit RoutingTable(uint64_t local_node_id);
  RoutingTable(const RoutingTable&) = delete;
  RoutingTable& operator=(const RoutingTable&) = delete;

  // Sets the static route {next_hop, 1 hop, active}; returns the entry's
  // stamp afterwards.
  uint64_t add_route(uint64_t dest, const PeerAddr& next_hop) { return add_route(dest, next_hop, monotonic_now()); }
  uint64_t add_route(uint64_t dest, const PeerAddr& next_hop, uint64_t now_ns);
  // Sets the learned route {origin, next_hop, 1 hop, active}; returns the
  // entry's stamp afterwards. Session installation passes `origin` == `dest`.
  uint64_t learn_route(uint64_t dest, const PeerAddr& next_hop, uint64_t origin) {
    return learn_route(dest, next_hop, origin, monotonic_now());
  }
  uint64_t learn_route(uint64_t dest, const PeerAddr& next_hop, uint64_t origin, uint64_t now_ns);

  // Takes the offer as the static route when there is none or the offer
  // has fewer hops; otherwise only refreshes the present static route's time.
  void offer_route(uint64_t dest, const PeerAddr& next_hop, uint16_t hops) {
    offer_route(dest, next_hop, hops, monotonic_now());
  }
  void offer_route(uint64_t dest, const PeerAddr& next_hop, uint16_t hops, uint64_t now_ns);
  // Takes the offer as the learned route when there is none or the offer
  // has fewer hops; refreshes the present one's time only when next hop and origin
  // both match; otherwise changes nothing.
  void offer_learned_route(uint64_t dest, const PeerAddr& next_hop, uint64_t origin, uint16_t hops) {
    offer_learned_route(dest, next_hop, origin, hops, monotonic_now());
  }
  void offer_learned_route(uint64_t dest, const PeerAddr& next_hop, uint64_t origin, uint16_t hops, uint64_t now_ns);

  // Moves every route that used `old_hop` to `new_hop` with a fresh time:
  // a static route towards any destination, a learned route only when its
  // origin is `peer`. Entries that changed take a fresh stamp. One shard's
  // write lock at a time.
  void repoint(uint64_t peer, const PeerAddr& old_hop, const PeerAddr& new_hop) {
    repoint(peer, old_hop, new_hop, monotonic_now());
  }
  void repoint(uint64_t peer, const PeerAddr& old_hop, const PeerAddr& new_hop, uint64_t now_ns);
  // Removes every learned route whose origin is `peer`: keys are collected
  // under read locks, then each entry is judged again on its current
  // content under its write lock. Returns the number of routes removed.
  size_t withdraw_learned(uint64_t peer);

  using Change = std::function<void(std::optional<Route>& static_route, std::optional<Route>& learned_route)>;
  // Applies `change` under the common rules; returns the entry's stamp
  // afterwards, nothing when no entry remains.
  std::optional<uint64_t> update(uint64_t dest, const Change& change);

  // A compare-and-set form of update for writers that decided on a view
  // taken earlier: `change` runs only when the entry is as that view saw it
  // (present with stamp `*expected_stamp`, or absent when `expected_stamp`
  // is empty). Returns false, changing nothing, otherwise.
  bool update_if(uint64_t dest, std::optional<uint64_t> expected_stamp, const Change& change);

  // The next hop of the chosen route (see the head of this file).
  std::optional<PeerAddr> lookup(uint64_t dest) const { return lookup(dest, monotonic_now()); }
  std::optional<PeerAddr> lookup(uint64_t dest, uint64_t now_ns) const;
  std::optional<RouteView> view(uint64_t dest) const { return view(dest, monotonic_now()); }
  std::optional<RouteView> view(uint64_t dest, uint64_t now_ns) const;

  // The destinations whose entry satisfies `pred`, read one shard at a time
  // under its read lock; ascending, without duplicates.
  std::vector<uint64_t> destinations_where(const std::function<bool(uint64_t, const RouteEntry&)>& pred) const;

  std::optional<RouteEntry> entry(uint64_t dest) const { return routes_.get(dest); }
  uint64_t max_route_age_ns() const noexcept { return max_route_age_ns_.load(std::memory_order_relaxed); }
  void set_max_route_age_ns(uint64_t age) noexcept { max_route_age_ns_.store(age, std::memory_order_relaxed); }
  // Entries holding at least one route.
  int64_t route_count() const noexcept { return route_count_.load(); }
  bool wrapped() const noexcept { return wrapped_.load(); }
  uint64_t local_node_id() const noexcept { return local_node_id_; }

  // What withdraw_through did to one destination's entry: the next hop a
  // lookup chose before and after, whether a route was removed, whether a
  // fresh route remains.
  struct Withdrawal {
    std::optional<PeerAddr> best_before;
    std::optional<PeerAddr> best_after;
    bool removed = false;
    bool remaining = false;
  };
  // Removes `dest`'s routes (static or learned) whose next hop is `via`,
  // under the entry's write lock and the common rules.
  Withdrawal withdraw_through(uint64_t dest, const PeerAddr& via) { return withdraw_through(dest, via, monotonic_now()); }
  Withdrawal withdraw_through(uint64_t dest, const PeerAddr& via, uint64_t now_ns);

  // For tests of the wrap: the value the next stamp will take.
  void set_next_stamp_for_testing(uint64_t v) noexcept { next_stamp_.store(v); }

 private:
  static uint64_t monotonic_now() noexcept;
  uint64_t take_stamp() noexcept;
  template <class E>
  std::optional<uint64_t> apply(E& e, const Change& change);

  ShardedMap<uint64_t, RouteEntry> routes_;
  std::atomic<uint64_t> max_route_age_ns_{UINT64_MAX};
  std::atomic<int64_t> route_count_{0};
  std::atomic<uint64_t> next_stamp_{1};
  std::atomic<bool> wrapped_{false};
  uint64_t local_node_id_;
};

// Three times the session timeout in nanoseconds, saturating at 2^64 - 1:
// the maximum route age a mesh node sets.
uint64_t max_route_age_for_session_timeout(uint64_t session_timeout_ns) noexcept;

}  // namespace zor::net
