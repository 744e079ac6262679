// RoutingTable: destination node id -> up to two routes (a primary one and
// a secondary one learned through another node), and the next hop of the
// best usable, unexpired route.
//
// Update rules, common to every change: the destination's entry is held
// under its key's write lock for the whole change; a new entry takes a
// fresh version; an existing one takes a fresh version only when a route's
// presence, via, next hop, hops or usable flag changed (not its time); an
// entry left without routes is removed. Versions come from one counter
// starting at 1; version_wrapped notes that it passed 2^64 - 1.
//
// Times are monotonic nanoseconds. Every operation that reads the clock
// has an overload taking `now_ns`, which is how tests move time.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>

#include "base/sharded_map.h"
#include "net/peer_addr.h"

namespace zor::net {

struct Route {
  std::optional<uint64_t> via;  // absent in primary routes
  uint64_t updated_at_ns = 0;   // monotonic
  PeerAddr next_hop;
  uint16_t hops = 1;
  bool usable = true;
};

struct RouteEntry {
  std::optional<Route> primary;
  std::optional<Route> secondary;
  uint64_t version = 0;
};

class RoutingTable {
 public:
  // Route expiry starts at 2^64 - 1 (never).
  explicit RoutingTable(uint64_t local_node_id);
  RoutingTable(const RoutingTable&) = delete;
  RoutingTable& operator=(const RoutingTable&) = delete;

  // Sets the primary route {next_hop, 1 hop, usable}; returns the entry's
  // version afterwards.
  uint64_t add_route(uint64_t dest, const PeerAddr& next_hop) { return add_route(dest, next_hop, monotonic_now()); }
  uint64_t add_route(uint64_t dest, const PeerAddr& next_hop, uint64_t now_ns);
  // Takes the offer when there is no primary route or it has fewer hops;
  // otherwise only refreshes the present primary route's time.
  void offer_route(uint64_t dest, const PeerAddr& next_hop, uint16_t hops) {
    offer_route(dest, next_hop, hops, monotonic_now());
  }
  void offer_route(uint64_t dest, const PeerAddr& next_hop, uint16_t hops, uint64_t now_ns);
  void set_secondary_route(uint64_t dest, const PeerAddr& next_hop, uint64_t via) {
    set_secondary_route(dest, next_hop, via, monotonic_now());
  }
  void set_secondary_route(uint64_t dest, const PeerAddr& next_hop, uint64_t via, uint64_t now_ns);
  // Takes the offer when there is no secondary route or it has fewer hops;
  // refreshes the present one's time only when next hop and via both match;
  // otherwise changes nothing.
  void offer_secondary_route(uint64_t dest, const PeerAddr& next_hop, uint64_t via, uint16_t hops) {
    offer_secondary_route(dest, next_hop, via, hops, monotonic_now());
  }
  void offer_secondary_route(uint64_t dest, const PeerAddr& next_hop, uint64_t via, uint16_t hops, uint64_t now_ns);

  using Change = std::function<void(std::optional<Route>& primary, std::optional<Route>& secondary)>;
  // Applies `change` under the common rules; returns the entry's version
  // afterwards, nothing when no entry remains.
  std::optional<uint64_t> update(uint64_t dest, const Change& change);

  // The next hop of the winning candidate: present, usable and at most
  // route_ttl_ns old; fewer hops wins, the secondary route on a tie.
  std::optional<PeerAddr> lookup(uint64_t dest) const { return lookup(dest, monotonic_now()); }
  std::optional<PeerAddr> lookup(uint64_t dest, uint64_t now_ns) const;

  std::optional<RouteEntry> entry(uint64_t dest) const { return routes_.get(dest); }
  uint64_t route_ttl_ns() const noexcept { return route_ttl_ns_.load(std::memory_order_relaxed); }
  void set_route_ttl_ns(uint64_t ttl) noexcept { route_ttl_ns_.store(ttl, std::memory_order_relaxed); }
  int64_t route_count() const noexcept { return route_count_.load(std::memory_order_relaxed); }
  bool version_wrapped() const noexcept { return version_wrapped_.load(std::memory_order_relaxed); }
  uint64_t local_node_id() const noexcept { return local_node_id_; }

  // For tests of the wrap: the value the next version will take.
  void set_next_version_for_testing(uint64_t v) noexcept { next_version_.store(v); }

 private:
  static uint64_t monotonic_now() noexcept;
  uint64_t take_version() noexcept;

  ShardedMap<uint64_t, RouteEntry> routes_;
  std::atomic<uint64_t> route_ttl_ns_{UINT64_MAX};
  std::atomic<int64_t> route_count_{0};
  std::atomic<uint64_t> next_version_{1};
  std::atomic<bool> version_wrapped_{false};
  uint64_t local_node_id_;
};

// Three times the session timeout in nanoseconds, saturating at 2^64 - 1:
// the route expiry a mesh node sets.
uint64_t route_ttl_for_session_timeout(uint64_t session_timeout_ns) noexcept;

}  // namespace zor::net
