#include "mesh/liveness/eviction.h"

#include "mesh/streams/stream_control.h"
#include "net/peer_session.h"
#include "net/routing_table.h"
#include "net/session/session_table.h"

namespace zor::mesh {

std::vector<EvictionOutcome> evict_dead_peers(const EvictionContext& ctx, uint64_t now_wall_ns) {
  const std::vector<uint64_t> failed = ctx.detector->failed_peers();
  const SessionActivityLookup activity = [&](uint64_t node_id) -> std::optional<SessionActivity> {
    return ctx.peers->sessions
        .read(node_id,
              [](const SessionEntry& e) -> std::optional<SessionActivity> {
                if (!e.session) return std::nullopt;
                return SessionActivity{e.session->session_id(),
                                       e.session->last_activity_ns.load(std::memory_order_relaxed)};
              })
        .value_or(std::nullopt);
  };
  const std::vector<EvictionChoice> chosen = choose_evictions(failed, activity, now_wall_ns, ctx.idle_limit);

  std::vector<EvictionOutcome> out;
  out.reserve(chosen.size());
  for (const EvictionChoice& c : chosen) {
    std::optional<SessionEntry> removed;
    {
      std::lock_guard route_lock(ctx.peers->install_lock);
      {
        std::lock_guard stripe_lock(ctx.peers->stripe_of(c.node_id));
        removed = ctx.peers->sessions.remove_if(c.node_id, [&](const SessionEntry& e) {
          return e.session && e.session->session_id() == c.session_id;
        });
        if (removed) {
          const uint64_t node = c.node_id;
          ctx.peers->path_index.remove_if(removed->addr, [&](uint64_t at) { return at == node; });
          ctx.detector->addresses()->forget_if(node, removed->addr);
          removed->session->active.store(false, std::memory_order_release);
          const uint64_t lost = removed->session->end_streams();
          if (ctx.streams) ctx.streams->stats.unacked_at_session_end.fetch_add(lost, std::memory_order_relaxed);
          if (ctx.socket_sessions) ctx.socket_sessions->remove(c.session_id);
          if (ctx.transient_marks) ctx.transient_marks->forget(node);
        }
      }
      // The route update for the departed peer: routes learned through it go.
      if (removed && ctx.routes) ctx.routes->withdraw_learned(c.node_id);
    }
    // Only the detector entry that still records the judged session goes.
    ctx.detector->forget(c.node_id, c.session_id);
    out.push_back(EvictionOutcome{c.node_id, c.session_id, removed.has_value()});
  }
  return out;
}

}  // namespace zor::mesh
