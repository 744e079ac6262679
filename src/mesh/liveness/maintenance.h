// The maintenance tick: the node's one heartbeat timer for its mesh
// sessions. One cycle per heartbeat_interval, never overlapping the next
// (a fresh wait starts after a cycle ends; a slow cycle is not caught up):
//
//   1  wait for the interval or the stop token (a stop ends the task);
//   2  heartbeats: to every peer with a session whose path is not
//      partitioned, in table order, a heartbeat packet of its session and
//      then the cycle's one beacon (built once per cycle: the same 72
//      bytes, one sequence number, for every peer); each send awaited,
//      failures ignored;
//   3  expiry sweeps: the presence table, then the status table's stamped
//      entries (sweep TTL = 3 x session_timeout);
//   4  sensing upkeep, when the node has sensing (mesh/sensing/node_ops.h);
//   5  expiry of transient peer marks (40 s), then each session's stream
//      upkeep (idle streams, then the least recent above the cap);
//   6  failure detection (FailureDetector::evaluate, whose handlers run
//      here; then the rpc side is told of each failed peer, so the calls
//      waiting on it end) and the eviction of dead peers.
//
// Instants are passed to the cycle: a monotonic one for the detector and a
// wall-clock one for the eviction; all arithmetic on them saturates.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "base/duration.h"
#include "mesh/liveness/eviction.h"
#include "mesh/liveness/sweeps.h"
#include "mesh/peer_table.h"
#include "mesh/session/beacon.h"
#include "mesh/session/failure_detector.h"
#include "net/datagram_sender.h"
#include "rt/sync.h"
#include "rt/task.h"

namespace zor::mesh {

struct RpcState;

namespace sensing {
struct SensingNode;
}

struct MaintenanceContext {
  std::shared_ptr<PeerTable> peers;
  net::DatagramSender sender;
  std::shared_ptr<BeaconSource> beacons;
  std::shared_ptr<FailureDetector> detector;
  EvictionContext eviction;
  // Step 3 and 5 tables; a null table is not swept.
  std::shared_ptr<PresenceTable> presence;
  std::shared_ptr<StampedEntries> status_entries;
  std::shared_ptr<TransientPeerMarks> transient_marks;
  Duration sweep_ttl = Duration::from_secs(90);
  Duration stream_idle_timeout = Duration::from_secs(300);
  uint64_t max_streams_per_session = 4096;
  // Step 4, and the forgetting of each evicted peer's sensing subscriptions;
  // null: the node has no sensing.
  std::shared_ptr<const sensing::SensingNode> sensing;
  // Told of each evicted peer (its session ended); null: nobody asks.
  std::shared_ptr<const RpcState> rpc;
};

struct CycleReport {
  uint64_t targets = 0;
  uint64_t datagrams_sent = 0;  // heartbeats and beacons the socket took
  uint64_t beacon_sequence = 0;
  size_t presence_removed = 0;
  size_t status_removed = 0;
  size_t marks_removed = 0;
  size_t streams_closed = 0;
  std::vector<PeerHealthEvent> failures;
  std::vector<EvictionOutcome> evictions;
};

// One heartbeat target: the peer's session and where its datagrams go.
struct HeartbeatTarget {
  std::shared_ptr<net::PeerSession> session;
  net::PeerAddr addr;
};
std::vector<HeartbeatTarget> heartbeat_targets(const PeerTable& peers);

// Steps 2 to 6 of one cycle.
rt::Task<CycleReport> maintenance_cycle(MaintenanceContext ctx, uint64_t now_mono_ns, uint64_t now_wall_ns);

// The task: cycles until `stop` is cancelled. `heartbeat_interval` is
// loop_period's: zero counts as 1 s, Duration::max() runs no cycle.
rt::Task<void> maintenance_tick(MaintenanceContext ctx, rt::CancellationToken stop, Duration heartbeat_interval);

}  // namespace zor::mesh
