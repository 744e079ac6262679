#include "mesh/liveness/maintenance.h"

#include "mesh/config.h"
#include "mesh/rpc_state.h"
#include "mesh/sensing/node_ops.h"
#include "net/peer_session.h"
#include "rt/select.h"
#include "rt/time.h"
#include "wire/pool.h"

namespace zor::mesh {

std::vector<HeartbeatTarget> heartbeat_targets(const PeerTable& peers) {
  std::vector<HeartbeatTarget> out;
  out.reserve(4);
  peers.sessions.for_each([&](uint64_t, const SessionEntry& e) {
    if (e.session) out.push_back(HeartbeatTarget{e.session, e.addr});
  });
  std::erase_if(out, [&](const HeartbeatTarget& t) { return peers.partitioned.contains(t.addr); });
  return out;
}

rt::Task<CycleReport> maintenance_cycle(MaintenanceContext ctx, uint64_t now_mono_ns, uint64_t now_wall_ns) {
  CycleReport report;

  // Step 2: heartbeats, each followed by the cycle's beacon.
  report.beacon_sequence = ctx.beacons->next_sequence();
  const BeaconBytes beacon = ctx.beacons->build(now_wall_ns / 1000);
  const Bytes beacon_bytes = Bytes::copy_from(std::span<const uint8_t>(beacon));
  std::vector<HeartbeatTarget> targets = heartbeat_targets(*ctx.peers);
  report.targets = targets.size();
  for (HeartbeatTarget& t : targets) {
    Bytes heartbeat = wire::build_heartbeat(t.session->pool());
    auto hb = co_await ctx.sender.send_to(t.addr, std::move(heartbeat));
    if (hb) ++report.datagrams_sent;
    auto st = co_await ctx.sender.send_to(t.addr, beacon_bytes);
    if (st) ++report.datagrams_sent;
    t.session.reset();
  }

  // Step 3: expiry sweeps.
  if (ctx.presence) report.presence_removed = ctx.presence->sweep(now_mono_ns, ctx.sweep_ttl);
  if (ctx.status_entries) report.status_removed = ctx.status_entries->sweep(now_mono_ns, ctx.sweep_ttl);

  // Step 4: sensing upkeep.
  if (ctx.sensing) sensing::sensing_upkeep(*ctx.sensing, now_mono_ns);

  // Step 5: transient peer marks, then each session's streams (stream times
  // are wall-clock).
  if (ctx.transient_marks) report.marks_removed = ctx.transient_marks->sweep(now_mono_ns);
  ctx.peers->sessions.for_each([&](uint64_t, const SessionEntry& e) {
    if (e.session) {
      report.streams_closed += e.session->sweep_streams(ctx.stream_idle_timeout, ctx.max_streams_per_session,
                                                        now_wall_ns);
      e.session->sweep_tombstones(now_mono_ns);
    }
  });

  // Step 6: failure detection, then eviction.
  report.failures = ctx.detector->evaluate(now_mono_ns);
  for (const PeerHealthEvent& f : report.failures) tell_peer_failed(ctx.rpc.get(), f.node_id);
  report.evictions = evict_dead_peers(ctx.eviction, now_wall_ns);
  if (ctx.sensing) {
    for (const EvictionOutcome& e : report.evictions) {
      if (e.removed_from_table) sensing::sensing_peer_departed(*ctx.sensing, e.node_id, now_mono_ns);
    }
  }
  for (const EvictionOutcome& e : report.evictions) {
    if (e.removed_from_table) tell_session_ended(ctx.rpc.get(), e.node_id);
  }
  co_return report;
}

rt::Task<void> maintenance_tick(MaintenanceContext ctx, rt::CancellationToken stop, Duration heartbeat_interval) {
  const std::optional<Duration> every = loop_period(heartbeat_interval);
  if (!every) {
    co_await stop.cancelled();
    co_return;
  }
  for (;;) {
    if (stop.is_cancelled()) co_return;
    auto woke = co_await rt::select(rt::on_cancelled(stop), rt::on_sleep(*every));
    if (woke.index() == 0) co_return;
    (void)co_await maintenance_cycle(ctx, monotonic_nanos(), coarse_now_nanos());
  }
}

}  // namespace zor::mesh
