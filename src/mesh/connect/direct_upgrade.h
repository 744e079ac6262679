// The background direct-path upgrade: every tick, the peers this node
// reaches only through a relay or a route, and which the pair rules make
// worth a try, get one attempt each to dial the peer's advertised
// reflexive address and swap the routed session for the direct one.
//
// Who dials: the side that holds the other's Noise static key (a responder
// never learns its initiator's); when both or neither do, the smaller id,
// except on a lopsided pair (should_initiate_upgrade). A side picked to
// dial that holds no key never dials with a zero key: the attempt is
// skipped ("no-static-key") and the peer looked at again after 30 s.
//
// An attempt (one per peer at a time, UpgradeSchedule::try_claim):
//   already direct                      -> the record is marked direct
//   busy session (unacknowledged data,
//   or an application stream)           -> upgrades_deferred_busy, 1 s
//   pair blocked (punch / relay)        -> skipped 30 s / 300 s less jitter
//   no advertised reflexive address     -> a failure (back-off)
//   advertised address is the path      -> marked direct
//   otherwise                           -> upgrades_attempted; up to
//       handshake_retries dials 100 ms x n apart; a session installed over
//       the one seen at the start only (replace-only, expected session
//       id): upgrades_succeeded and direct, else a failure.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "base/socket_addr.h"
#include "mesh/connect/direct_connect.h"
#include "mesh/connect/upgrade_schedule.h"
#include "rt/task.h"

namespace zor::net {
class PeerSession;
}

namespace zor::mesh {

struct TraversalContext;
class Lifecycle;
class MeshNode;

// Dials `addr` with `key` and installs the new session for `peer` only over
// the session `expected_session`: true when it was installed.
using UpgradeDial = std::function<rt::Task<Result<bool, std::string>>(SocketAddr addr, std::array<uint8_t, 32> key,
                                                                      uint64_t peer, uint64_t expected_session)>;

struct UpgradeDeps {
    std::shared_ptr<const TraversalContext> ctx;
    UpgradeDial dial;
    bool peer_holds_our_key = false;  // our announcements carry our static key
    uint64_t handshake_retries = 3;
    Duration retry_step = Duration::from_millis(100);
};

// Whether a session carries traffic a swap would disturb: a stream with
// sent data awaiting acknowledgement, or any stream that is not one of the
// mesh's own subprotocol streams.
bool session_is_busy(const net::PeerSession& session);

// The static key this node holds for `peer`: one it dialled with, else the
// one the peer announced.
std::optional<std::array<uint8_t, 32>> known_static_key(const TraversalContext& ctx, uint64_t peer);

// Whether this node dials `peer` (see the top of this file).
bool initiates_upgrade(const TraversalContext& ctx, uint64_t peer, bool peer_holds_our_key);

// One scan at `now_ns`: the peers claimed for an attempt (in flight), in
// the peer table's order.
std::vector<uint64_t> upgrade_scan(const TraversalContext& ctx, bool peer_holds_our_key, uint64_t now_ns);

// One attempt for a claimed peer; the claim goes when it ends.
rt::Task<TraversalOutcome> direct_upgrade_peer(UpgradeDeps deps, uint64_t peer, UpgradeClaim claim);

// The loop: scans every `upgrade_tick` until the node stops; the node is
// reached through the lifecycle's weak self-reference for one tick at a
// time; `record` sees every attempt's outcome (the journal) with the time
// it took; an attempt cut off by shutdown is recorded as cancelled.
rt::Task<void> direct_upgrade_loop(std::shared_ptr<Lifecycle> lifecycle, std::shared_ptr<const TraversalContext> ctx,
                                   std::function<UpgradeDeps(const MeshNode&)> deps_of,
                                   std::function<void(uint64_t peer, const TraversalOutcome&, uint64_t elapsed_ns)> record);

}  // namespace zor::mesh
