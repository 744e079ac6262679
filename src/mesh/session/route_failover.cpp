#include "mesh/session/route_failover.h"

#include <utility>
#include <vector>

#include "base/duration.h"

namespace zor::mesh {

using net::PeerAddr;
using net::Route;

namespace {

bool learned_through(const std::optional<Route>& learned, uint64_t peer) {
  return learned && learned->origin == peer;
}

bool static_at(const std::optional<Route>& st, const PeerAddr& addr) { return st && st->next_hop == addr; }

}  // namespace

RouteFailover::RouteFailover(std::shared_ptr<net::RoutingTable> routes, std::shared_ptr<PeerAddressBook> addresses,
                             SessionResolver session_resolver)
    : routes_(std::move(routes)), addresses_(std::move(addresses)), session_resolver_(std::move(session_resolver)) {}

uint64_t RouteFailover::monotonic_now() noexcept { return monotonic_nanos(); }

bool RouteFailover::install_generation_check(GenerationCheck check) {
  bool took = false;
  std::call_once(check_once_, [&] {
    generation_check_ = std::move(check);
    check_installed_.store(true, std::memory_order_release);
    took = true;
  });
  return took;
}

bool RouteFailover::generation_current(uint64_t peer, uint64_t generation) const {
  if (generation == 0 || !check_installed_.load(std::memory_order_acquire)) return true;
  return !generation_check_ || generation_check_(peer, generation);
}

std::optional<SessionHint> RouteFailover::resolve(uint64_t peer) const {
  if (!session_resolver_) return std::nullopt;
  return session_resolver_(peer);
}

void RouteFailover::peer_failed(uint64_t peer, uint64_t session_id, uint64_t generation, uint64_t now_ns) {
  const std::optional<PeerAddr> failed_addr = addresses_->get(peer);
  if (!failed_addr) return;
  const std::optional<SessionHint> first_hint = resolve(peer);
  if (first_hint && session_id != 0 && session_id != first_hint->session_id) return;
  if (!generation_current(peer, generation)) return;

  auto depends = [&](const net::RouteEntry& e) {
    return learned_through(e.learned_route, peer) || static_at(e.static_route, *failed_addr);
  };
  const std::vector<uint64_t> dests =
      routes_->destinations_where([&](uint64_t, const net::RouteEntry& e) { return depends(e); });

  uint64_t repaired = 0;
  for (const uint64_t dest : dests) {
    for (int attempt = 0; attempt < kRepairAttempts; ++attempt) {
      const std::optional<net::RouteView> view = routes_->view(dest, now_ns);
      if (!view || !depends(view->entry)) break;
      // The event must still be current: the same session as at the start
      // (or still none), and the same generation.
      const std::optional<SessionHint> hint = resolve(peer);
      if (hint.has_value() != first_hint.has_value()) break;
      if (hint && hint->session_id != first_hint->session_id) break;
      if (!generation_current(peer, generation)) break;
      if (routes_->wrapped()) continue;  // this attempt fails

      bool removed = false;
      const bool applied = routes_->update_if(dest, view->entry.stamp, [&](std::optional<Route>& st,
                                                                           std::optional<Route>& learned) {
        if (learned_through(learned, peer)) {
          learned.reset();
          removed = true;
        }
        if (static_at(st, *failed_addr)) {
          st.reset();
          removed = true;
        }
      });
      if (!applied) continue;  // changed or gone since the view: look again
      if (removed) ++repaired;
      break;
    }
  }
  if (repaired > 0) failure_repairs_.fetch_add(1);
}

void RouteFailover::peer_recovered(uint64_t peer, uint64_t session_id, uint64_t generation, uint64_t now_ns) {
  PeerAddr addr;
  bool through_session = false;
  if (const std::optional<SessionHint> hint = resolve(peer)) {
    if (session_id != 0 && session_id != hint->session_id) return;
    addr = hint->addr;
    through_session = hint->via_session;
  } else if (const std::optional<PeerAddr> recorded = addresses_->get(peer)) {
    addr = *recorded;
  } else {
    return;
  }
  if (!generation_current(peer, generation)) return;

  const std::optional<net::RouteView> view = routes_->view(peer, now_ns);
  if (view) {
    if (through_session) {
      const auto& learned = view->entry.learned_route;
      if (view->learned_fresh && learned->next_hop == addr && learned->origin == peer) return;
    } else if (const Route* best = view->best_route(); best && best->next_hop == addr) {
      return;
    }
  }
  if (routes_->wrapped()) return;

  const std::optional<uint64_t> expected = view ? std::optional<uint64_t>(view->entry.stamp) : std::nullopt;
  const bool applied =
      routes_->update_if(peer, expected, [&](std::optional<Route>& st, std::optional<Route>& learned) {
        if (through_session) {
          learned = Route{peer, now_ns, addr, 1, true};
        } else {
          st = Route{std::nullopt, now_ns, addr, 1, true};
        }
      });
  if (applied) recovery_installs_.fetch_add(1);
}

}  // namespace zor::mesh
