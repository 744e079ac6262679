#include "net/routing_table.h"

#include <algorithm>

#include "base/duration.h"
#include "platform/cpu.h"

namespace zor::net {

namespace {

// The compared part of a route: everything but its time.
bool same_route(const std::optional<Route>& a, const std::optional<Route>& b) {
  if (a.has_value() != b.has_value()) return false;
  if (!a) return true;
  return a->origin == b->origin && a->next_hop == b->next_hop && a->hops == b->hops && a->active == b->active;
}

Route make_route(std::optional<uint64_t> origin, uint64_t now_ns, const PeerAddr& next_hop, uint16_t hops) {
  return Route{origin, now_ns, next_hop, hops, true};
}

bool fresh(const std::optional<Route>& r, uint64_t now_ns, uint64_t max_age_ns) {
  if (!r || !r->active) return false;
  const uint64_t age = now_ns > r->updated_at_ns ? now_ns - r->updated_at_ns : 0;
  return age <= max_age_ns;
}

// The route a lookup chooses: fewer hops, the learned route on a tie.
std::optional<RouteSlot> best_slot(bool static_fresh, bool learned_fresh, const RouteEntry& e) {
  if (static_fresh && learned_fresh) {
    return e.learned_route->hops <= e.static_route->hops ? RouteSlot::learned_route : RouteSlot::static_route;
  }
  if (learned_fresh) return RouteSlot::learned_route;
  if (static_fresh) return RouteSlot::static_route;
  return std::nullopt;
}

RouteView make_view(const RouteEntry& e, uint64_t now_ns, uint64_t max_age_ns) {
  RouteView v{e, fresh(e.static_route, now_ns, max_age_ns), fresh(e.learned_route, now_ns, max_age_ns), {}};
  v.best = best_slot(v.static_fresh, v.learned_fresh, e);
  return v;
}

}  // namespace

RoutingTable::RoutingTable(uint64_t local_node_id) : routes_(platform::default_shard_count()), local_node_id_(local_node_id) {}

uint64_t RoutingTable::monotonic_now() noexcept { return monotonic_nanos(); }

uint64_t RoutingTable::take_stamp() noexcept {
  const uint64_t v = next_stamp_.fetch_add(1);
  if (v == UINT64_MAX) wrapped_.store(true);
  return v;
}

// Runs `change` on a copy of the entry's routes and writes the result back
// under the common rules; `e` is the entry slot, held under its write lock.
template <class E>
std::optional<uint64_t> RoutingTable::apply(E& e, const Change& change) {
  std::optional<Route> static_route, learned_route;
  const bool existed = e.occupied();
  if (existed) {
    static_route = e.get().static_route;
    learned_route = e.get().learned_route;
  }
  const bool had_route = existed && (static_route || learned_route);
  const std::optional<Route> old_static = static_route, old_learned = learned_route;
  change(static_route, learned_route);
  const bool has_route = static_route || learned_route;

  if (!has_route) {
    if (existed) e.remove();
    if (had_route) route_count_.fetch_sub(1);
    return std::nullopt;
  }
  if (!had_route) route_count_.fetch_add(1);
  if (!existed) {
    RouteEntry fresh_entry{std::move(static_route), std::move(learned_route), take_stamp()};
    return e.insert(std::move(fresh_entry)).stamp;
  }
  RouteEntry& entry = e.get();
  const bool changed = !same_route(old_static, static_route) || !same_route(old_learned, learned_route);
  entry.static_route = std::move(static_route);
  entry.learned_route = std::move(learned_route);
  if (changed) entry.stamp = take_stamp();
  return entry.stamp;
}

std::optional<uint64_t> RoutingTable::update(uint64_t dest, const Change& change) {
  return routes_.entry(dest, [&](auto& e) { return apply(e, change); });
}

bool RoutingTable::update_if(uint64_t dest, std::optional<uint64_t> expected_stamp, const Change& change) {
  return routes_.entry(dest, [&](auto& e) {
    if (e.occupied() != expected_stamp.has_value()) return false;
    if (e.occupied() && e.get().stamp != *expected_stamp) return false;
    apply(e, change);
    return true;
  });
}

uint64_t RoutingTable::add_route(uint64_t dest, const PeerAddr& next_hop, uint64_t now_ns) {
  return *update(dest, [&](std::optional<Route>& static_route, std::optional<Route>&) {
    static_route = make_route(std::nullopt, now_ns, next_hop, 1);
  });
}

uint64_t RoutingTable::learn_route(uint64_t dest, const PeerAddr& next_hop, uint64_t origin, uint64_t now_ns) {
  return *update(dest, [&](std::optional<Route>&, std::optional<Route>& learned_route) {
    learned_route = make_route(origin, now_ns, next_hop, 1);
  });
}

void RoutingTable::offer_route(uint64_t dest, const PeerAddr& next_hop, uint16_t hops, uint64_t now_ns) {
  update(dest, [&](std::optional<Route>& static_route, std::optional<Route>&) {
    if (!static_route || hops < static_route->hops) {
      static_route = make_route(std::nullopt, now_ns, next_hop, hops);
    } else {
      static_route->updated_at_ns = now_ns;
    }
  });
}

void RoutingTable::offer_learned_route(uint64_t dest, const PeerAddr& next_hop, uint64_t origin, uint16_t hops,
                                       uint64_t now_ns) {
  update(dest, [&](std::optional<Route>&, std::optional<Route>& learned_route) {
    if (!learned_route || hops < learned_route->hops) {
      learned_route = make_route(origin, now_ns, next_hop, hops);
    } else if (learned_route->next_hop == next_hop && learned_route->origin == origin) {
      learned_route->updated_at_ns = now_ns;
    }
  });
}

void RoutingTable::repoint(uint64_t peer, const PeerAddr& old_hop, const PeerAddr& new_hop, uint64_t now_ns) {
  // retain() visits the shards in index order under each one's write lock;
  // every entry is kept, since repointing never empties one.
  routes_.retain([&](uint64_t, RouteEntry& e) {
    bool changed = false;
    auto move = [&](std::optional<Route>& r) {
      r->next_hop = new_hop;
      r->updated_at_ns = now_ns;
      changed = true;
    };
    if (e.learned_route && e.learned_route->origin == peer && e.learned_route->next_hop == old_hop) {
      move(e.learned_route);
    }
    if (e.static_route && e.static_route->next_hop == old_hop) move(e.static_route);
    if (changed && !(old_hop == new_hop)) e.stamp = take_stamp();
    return true;
  });
}

size_t RoutingTable::withdraw_learned(uint64_t peer) {
  const std::vector<uint64_t> dests = destinations_where(
      [&](uint64_t, const RouteEntry& e) { return e.learned_route && e.learned_route->origin == peer; });
  size_t removed = 0;
  for (const uint64_t dest : dests) {
    routes_.entry(dest, [&](auto& e) {
      if (!e.occupied()) return;
      const RouteEntry& now = e.get();
      if (!now.learned_route || now.learned_route->origin != peer) return;
      apply(e, [](std::optional<Route>&, std::optional<Route>& learned_route) { learned_route.reset(); });
      ++removed;
    });
  }
  return removed;
}

RoutingTable::Withdrawal RoutingTable::withdraw_through(uint64_t dest, const PeerAddr& via, uint64_t now_ns) {
  const uint64_t max_age = max_route_age_ns();
  Withdrawal w;
  auto best_hop = [&](const RouteEntry& e) -> std::optional<PeerAddr> {
    const RouteView v = make_view(e, now_ns, max_age);
    if (const Route* r = v.best_route()) return r->next_hop;
    return std::nullopt;
  };
  routes_.entry(dest, [&](auto& e) {
    if (!e.occupied()) return;
    w.best_before = best_hop(e.get());
    apply(e, [&](std::optional<Route>& static_route, std::optional<Route>& learned_route) {
      for (std::optional<Route>* r : {&static_route, &learned_route}) {
        if (*r && (*r)->next_hop == via) {
          r->reset();
          w.removed = true;
        }
      }
    });
    if (e.occupied()) w.best_after = best_hop(e.get());
  });
  w.remaining = w.best_after.has_value();
  return w;
}

std::vector<uint64_t> RoutingTable::destinations_where(
    const std::function<bool(uint64_t, const RouteEntry&)>& pred) const {
  std::vector<uint64_t> out;
  out.reserve(4);
  routes_.for_each([&](uint64_t dest, const RouteEntry& e) {
    if (pred(dest, e)) out.push_back(dest);
  });
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::optional<RouteView> RoutingTable::view(uint64_t dest, uint64_t now_ns) const {
  const uint64_t max_age = max_route_age_ns();
  return routes_.read(dest, [&](const RouteEntry& e) { return make_view(e, now_ns, max_age); });
}

std::optional<PeerAddr> RoutingTable::lookup(uint64_t dest, uint64_t now_ns) const {
  const uint64_t max_age = max_route_age_ns();
  auto hop = routes_.read(dest, [&](const RouteEntry& e) -> std::optional<PeerAddr> {
    const auto slot =
        best_slot(fresh(e.static_route, now_ns, max_age), fresh(e.learned_route, now_ns, max_age), e);
    if (!slot) return std::nullopt;
    return *slot == RouteSlot::static_route ? e.static_route->next_hop : e.learned_route->next_hop;
  });
  if (!hop) return std::nullopt;
  return *hop;
}

uint64_t max_route_age_for_session_timeout(uint64_t session_timeout_ns) noexcept {
  uint64_t out;
  if (__builtin_mul_overflow(session_timeout_ns, uint64_t{3}, &out)) return UINT64_MAX;
  return out;
}

}  // namespace zor::net
