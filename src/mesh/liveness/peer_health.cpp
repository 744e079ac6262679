#include "mesh/liveness/peer_health.h"

#include "mesh/route/pingwave.h"
#include "mesh/route/proximity_graph.h"
#include "mesh/routing.h"

namespace zor::mesh {

uint64_t DepartedPeers::record(uint64_t node_id) {
  std::lock_guard lk(lock_);
  if (departed_.size() >= kCapacity && !departed_.contains(node_id)) departed_.clear();
  const uint64_t n = next_++;
  departed_[node_id] = n;
  return n;
}

std::optional<uint64_t> DepartedPeers::departure_of(uint64_t node_id) const {
  std::lock_guard lk(lock_);
  auto it = departed_.find(node_id);
  if (it == departed_.end()) return std::nullopt;
  return it->second;
}

size_t DepartedPeers::size() const {
  std::lock_guard lk(lock_);
  return departed_.size();
}

namespace {

void clear_side_table(const PeerHealthContext& ctx, size_t slot, uint64_t node_id) {
  if (ctx.side_tables && ctx.side_tables->remove[slot]) ctx.side_tables->remove[slot](node_id);
}

}  // namespace

void on_peer_failed(const PeerHealthContext& ctx, const PeerHealthEvent& e) {
  const uint64_t peer = e.node_id;
  // 1. Routes.
  // Sensing re-examination (streams reached through the peer), when on.
  if (ctx.hooks && ctx.hooks->failed) ctx.hooks->failed(peer);
  if (ctx.failover) ctx.failover->peer_failed(peer, e.session_id, e.generation);
  // 2. Channel subscriptions: the channels' step.
  // 3-7. Side tables (a) to (e).
  for (size_t slot = 0; slot < 5; ++slot) clear_side_table(ctx, slot, peer);
  // 8-9. Entity and origin.
  if (ctx.forget_peer_entity) ctx.forget_peer_entity(peer);
  // 10. The capability records the peer published leave the fold.
  if (ctx.retire_capability_records) ctx.retire_capability_records(peer);
  // 11. Peer records.
  if (ctx.departed) ctx.departed->record(peer);
  // 12. Departure notice: a pingwave about the peer to the others.
  const auto routing = ctx.routing.lock();
  if (routing && routing->pingwave) spawn_pingwave(*routing->pingwave, peer);
  // 13. Proximity link.
  if (routing && routing->graph) routing->graph->remove_link(routing->graph->local_key(), graph_id_for(peer));
  // 14. Side table (f).
  clear_side_table(ctx, 5, peer);
  // 15. Nothing was kept from step 2.
}

void on_peer_recovered(const PeerHealthContext& ctx, const PeerHealthEvent& e) {
  // 1. A route to the peer.
  if (ctx.failover) ctx.failover->peer_recovered(e.node_id, e.session_id, e.generation);
  // 2. One beacon round.
  if (ctx.bursts.debounce && ctx.bursts.beacons && ctx.bursts.peers) schedule_beacon_burst(ctx.bursts, 0);
  // 3. Continuity watchers: the sensing step.
  if (ctx.hooks && ctx.hooks->recovered) ctx.hooks->recovered(e.node_id);
}

PeerHealthHandlers make_peer_health_handlers(std::shared_ptr<const PeerHealthContext> ctx) {
  PeerHealthHandlers h;
  h.on_failure = [ctx](const PeerHealthEvent& e) { on_peer_failed(*ctx, e); };
  h.on_recovery = [ctx](const PeerHealthEvent& e) { on_peer_recovered(*ctx, e); };
  return h;
}

}  // namespace zor::mesh
