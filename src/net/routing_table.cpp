#include "net/routing_table.h"

#include <thread>

#include "base/duration.h"

namespace zor::net {

namespace {

size_t map_shards() {
  const unsigned n = std::thread::hardware_concurrency();
  return ShardedMap<int, int>::shards_for(n == 0 ? 1 : n);
}

// The compared part of a route: everything but its time.
bool same_route(const std::optional<Route>& a, const std::optional<Route>& b) {
  if (a.has_value() != b.has_value()) return false;
  if (!a) return true;
  return a->via == b->via && a->next_hop == b->next_hop && a->hops == b->hops && a->usable == b->usable;
}

Route make_route(std::optional<uint64_t> via, uint64_t now_ns, const PeerAddr& next_hop, uint16_t hops) {
  return Route{via, now_ns, next_hop, hops, true};
}

}  // namespace

RoutingTable::RoutingTable(uint64_t local_node_id) : routes_(map_shards()), local_node_id_(local_node_id) {}

uint64_t RoutingTable::monotonic_now() noexcept { return monotonic_nanos(); }

uint64_t RoutingTable::take_version() noexcept {
  const uint64_t v = next_version_.fetch_add(1, std::memory_order_relaxed);
  if (v == UINT64_MAX) version_wrapped_.store(true, std::memory_order_relaxed);
  return v;
}

std::optional<uint64_t> RoutingTable::update(uint64_t dest, const Change& change) {
  return routes_.entry(dest, [&](auto& e) -> std::optional<uint64_t> {
    std::optional<Route> primary, secondary;
    const bool existed = e.occupied();
    if (existed) {
      primary = e.get().primary;
      secondary = e.get().secondary;
    }
    const bool had_route = existed && (primary || secondary);
    const std::optional<Route> old_primary = primary, old_secondary = secondary;
    change(primary, secondary);
    const bool has_route = primary || secondary;

    if (!has_route) {
      if (existed) e.remove();
      if (had_route) route_count_.fetch_sub(1, std::memory_order_relaxed);
      return std::nullopt;
    }
    if (!had_route) route_count_.fetch_add(1, std::memory_order_relaxed);
    if (!existed) {
      RouteEntry fresh{std::move(primary), std::move(secondary), take_version()};
      return e.insert(std::move(fresh)).version;
    }
    RouteEntry& entry = e.get();
    const bool changed = !same_route(old_primary, primary) || !same_route(old_secondary, secondary);
    entry.primary = std::move(primary);
    entry.secondary = std::move(secondary);
    if (changed) entry.version = take_version();
    return entry.version;
  });
}

uint64_t RoutingTable::add_route(uint64_t dest, const PeerAddr& next_hop, uint64_t now_ns) {
  return *update(dest, [&](std::optional<Route>& primary, std::optional<Route>&) {
    primary = make_route(std::nullopt, now_ns, next_hop, 1);
  });
}

void RoutingTable::offer_route(uint64_t dest, const PeerAddr& next_hop, uint16_t hops, uint64_t now_ns) {
  update(dest, [&](std::optional<Route>& primary, std::optional<Route>&) {
    if (!primary || hops < primary->hops) {
      primary = make_route(std::nullopt, now_ns, next_hop, hops);
    } else {
      primary->updated_at_ns = now_ns;
    }
  });
}

void RoutingTable::set_secondary_route(uint64_t dest, const PeerAddr& next_hop, uint64_t via, uint64_t now_ns) {
  update(dest, [&](std::optional<Route>&, std::optional<Route>& secondary) {
    secondary = make_route(via, now_ns, next_hop, 1);
  });
}

void RoutingTable::offer_secondary_route(uint64_t dest, const PeerAddr& next_hop, uint64_t via, uint16_t hops,
                                         uint64_t now_ns) {
  update(dest, [&](std::optional<Route>&, std::optional<Route>& secondary) {
    if (!secondary || hops < secondary->hops) {
      secondary = make_route(via, now_ns, next_hop, hops);
    } else if (secondary->next_hop == next_hop && secondary->via == via) {
      secondary->updated_at_ns = now_ns;
    }
  });
}

std::optional<PeerAddr> RoutingTable::lookup(uint64_t dest, uint64_t now_ns) const {
  const uint64_t ttl = route_ttl_ns_.load(std::memory_order_relaxed);
  auto candidate = [&](const std::optional<Route>& r) {
    if (!r || !r->usable) return false;
    const uint64_t age = now_ns > r->updated_at_ns ? now_ns - r->updated_at_ns : 0;
    return age <= ttl;
  };
  auto hop = routes_.read(dest, [&](const RouteEntry& e) -> std::optional<PeerAddr> {
    const bool p = candidate(e.primary), s = candidate(e.secondary);
    if (p && s) return e.secondary->hops <= e.primary->hops ? e.secondary->next_hop : e.primary->next_hop;
    if (s) return e.secondary->next_hop;
    if (p) return e.primary->next_hop;
    return std::nullopt;
  });
  if (!hop) return std::nullopt;
  return *hop;
}

uint64_t route_ttl_for_session_timeout(uint64_t session_timeout_ns) noexcept {
  uint64_t out;
  if (__builtin_mul_overflow(session_timeout_ns, uint64_t{3}, &out)) return UINT64_MAX;
  return out;
}

}  // namespace zor::net
