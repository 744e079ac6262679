// The node's announcement loops and the connect hooks.
//
//   reannounce_loop      every re-announce interval (150 s), the current set
//                        again with a lifetime of twice the larger of the
//                        interval and its minimum (300 s by default), after
//                        the NAT reclassification check;
//   registry_change_reannounce_loop
//                        after a burst of served-service or own-tool changes
//                        has settled for the debounce (100 ms): one
//                        re-announcement for the whole burst, then a beacon
//                        burst;
//   announce_table_sweep every minute: accepted-copy records 600 s old and
//                        expired relayed copies leave their tables;
//   sync_announcements_to_peer
//                        a new peer is sent, 250 ms and again 2 s later,
//                        every unexpired relayed announcement of other nodes,
//                        one packet each.
#pragma once

#include <cstdint>
#include <optional>

#include "base/duration.h"
#include "base/socket_addr.h"
#include "mesh/announce/announce.h"
#include "mesh/liveness/beacon_burst.h"
#include "rt/task.h"
#include "rt/watch.h"

namespace zor::mesh {

class MeshNode;
class RelayedAnnouncements;

inline constexpr Duration kSyncFirstPass = Duration::from_millis(250);
inline constexpr Duration kSyncSecondPass = Duration::from_secs(2);
inline constexpr Duration kAnnounceTableSweepPeriod = Duration::from_secs(60);

// Whether the periodic loop re-runs NAT classification before announcing:
// no override in force, a classification made (`classified_at` present,
// holding the reflexive address it saw, if any), a current reflexive
// address known, and the two differing (or the classification saw none).
bool nat_reclassification_due(bool override_active, const std::optional<std::optional<SocketAddr>>& classified_at,
                              const std::optional<SocketAddr>& current);

rt::Task<void> reannounce_loop(AnnounceContext ctx, Duration period, Duration ttl);
// `changes`: subscribed to the registries' change counter when the node
// started; the changes after that are answered.
rt::Task<void> registry_change_reannounce_loop(AnnounceContext ctx, rt::watch::Receiver<uint64_t> changes,
                                               Duration debounce, Duration ttl, BeaconBurstInputs bursts);
rt::Task<void> announce_table_sweep(std::shared_ptr<CapabilityState> caps, Duration seen_lifetime,
                                    rt::CancellationToken stop, Duration period = kAnnounceTableSweepPeriod);

// Two passes (after `first`, then `second` more) of the replay to one peer.
rt::Task<void> sync_announcements_to_peer(SendContext send, std::shared_ptr<RelayedAnnouncements> relayed,
                                          uint64_t peer, Duration first = kSyncFirstPass,
                                          Duration second = kSyncSecondPass);

// After a completed connect or accept: the node's own announcement sent to
// the peer and awaited, then (with `replay`) the replay spawned in the
// node's scope.
rt::Task<void> announce_to_new_peer(const MeshNode& node, uint64_t peer, bool replay = true);

}  // namespace zor::mesh

namespace zor::mesh::loops {

// The task-table rows of the loops above.
rt::Task<void> make_reannounce_loop(const MeshNode& node, rt::CancellationToken stop);
rt::Task<void> make_registry_change_reannounce_loop(const MeshNode& node, rt::CancellationToken stop);
rt::Task<void> make_announce_table_sweep(const MeshNode& node, rt::CancellationToken stop);

}  // namespace zor::mesh::loops
