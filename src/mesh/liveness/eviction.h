// Eviction of dead peers: the second stage of the maintenance cycle's
// failure step. A failed peer whose session has been idle for longer than
// the eviction limit (30 x session_timeout, saturating) is removed from
// every table of the node at once; a failed peer within the limit stays
// known.
//
// Lock order, per evicted peer: the peer table's installation lock (which
// also guards the route state installations change), then the peer's
// stripe (node id mod 64) — the order session installation takes them, so
// an eviction and an installation of the same peer never interleave; inside
// them one table shard lock at a time. The stripe is released before the
// route update. The detector entry is dropped last, with none of them held.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "base/duration.h"
#include "mesh/liveness/sweeps.h"
#include "mesh/peer_table.h"
#include "mesh/session/failure_detector.h"

namespace zor::net {
class RoutingTable;
namespace session {
class SessionTable;
}
}  // namespace zor::net

namespace zor::mesh::streams {
struct StreamControl;
}

namespace zor::mesh {

struct EvictionContext {
  std::shared_ptr<PeerTable> peers;
  std::shared_ptr<FailureDetector> detector;
  std::shared_ptr<net::RoutingTable> routes;
  std::shared_ptr<net::session::SessionTable> socket_sessions;  // may be null
  std::shared_ptr<TransientPeerMarks> transient_marks;  // may be null
  Duration idle_limit;  // eviction_idle_limit
  // Counts the reliable packets an evicted session leaves unacknowledged
  // (may be null).
  std::shared_ptr<streams::StreamControl> streams = nullptr;
};

struct EvictionOutcome {
  uint64_t node_id = 0;
  uint64_t session_id = 0;
  bool removed_from_table = false;  // false: a newer session had replaced it
  friend bool operator==(const EvictionOutcome&, const EvictionOutcome&) = default;
};

// One eviction pass at wall-clock `now_wall_ns` (nanoseconds since 1970).
std::vector<EvictionOutcome> evict_dead_peers(const EvictionContext& ctx, uint64_t now_wall_ns);

}  // namespace zor::mesh
