// Direct-path connect: a session to a peer over the best path the two
// NAT classes allow, never silently.
//
//   direct  a handshake to the peer's advertised reflexive address; on
//           failure a routed handshake through the route's next hop
//           (`relay_fallbacks` + 1), else "transport: connection error:
//           connect_routed: no route to peer 0x{hex}".
//   relay   a handshake through the coordinator (`relay_fallbacks` + 1).
//   punch   the coordinator introduces the two sides (a PunchRequest
//           {target, nonce, own address}), both send "PH" probes at the
//           common fire time, and the requester waits for the target's
//           PunchAck (forwarded by the coordinator) before it dials the
//           introduced address (`punches_attempted`, then
//           `punches_succeeded`); a refusal (`punch_rejections`), a lost
//           rendezvous or a missing ack (`punch_timeouts`) falls back to
//           the relay handshake.
//
// Every wait is bounded by the punch timeout. Each call ends in exactly one
// outcome: the path it left the peer on (direct, punched, relayed, routed)
// or failed, with one reason from a fixed list, which the caller journals.
//
// The handshake itself is a seam (`HandshakeVia`): the node hands in its
// routed-connect handshake, which dials `addr` (the peer's own address for
// a direct session, another node's for a relayed one) and installs the
// session; tests hand in a recorder.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/socket_addr.h"
#include "mesh/connect/nat_class.h"
#include "rt/task.h"

namespace zor::mesh {

struct TraversalContext;

using HandshakeVia = std::function<rt::Task<Result<void, std::string>>(SocketAddr addr, std::array<uint8_t, 32> key,
                                                                       uint64_t peer)>;

// How a traversal call ended.
enum class TraversalPath : uint8_t { Direct, Punched, Relayed, Routed, Failed, Skipped };
std::string_view traversal_path_text(TraversalPath p) noexcept;  // "direct", "punched", ...

struct TraversalOutcome {
    TraversalPath path = TraversalPath::Failed;
    PairAction action = PairAction::Direct;
    // One of: "already-connected", "handshake-ok", "ack-timeout",
    // "rendezvous-timeout", "rejected: {reason}", "superseded", "no-introduction",
    // "no-reflex", "no-coordinator", "punch-handshake-failed",
    // "direct-handshake-failed", "no-static-key", "busy", "pair-blocked".
    std::string reason;
    std::optional<TraversalError> error;  // present exactly when path is Failed
};

struct DirectConnector {
    std::shared_ptr<const TraversalContext> ctx;
    HandshakeVia handshake;
};

// The path a call takes for the pair's classes: the pair matrix, except
// that an open side punches to a cone (which may admit only addresses it
// sent to) instead of dialling it first.
PairAction connect_action(NatClass local, NatClass peer) noexcept;

// connect_direct (coordinator read only for punch and relay).
rt::Task<TraversalOutcome> connect_direct(DirectConnector dc, uint64_t peer, std::array<uint8_t, 32> key,
                                          uint64_t coordinator);
// connect_direct with the coordinator chosen by pick_rendezvous_coordinator;
// none: "rendezvous-no-relay" (`rendezvous_no_relay` + 1).
rt::Task<TraversalOutcome> connect_direct_auto(DirectConnector dc, uint64_t peer, std::array<uint8_t, 32> key);

// The requester's rendezvous: the introduced address of the target, or
// PeerNotReachable / Transport / RendezvousRejected / PunchFailed.
rt::Task<Result<SocketAddr, TraversalError>> rendezvous(std::shared_ptr<const TraversalContext> ctx,
                                                        uint64_t coordinator, uint64_t target, SocketAddr own_addr);

// The coordinator for a punch towards `target`: the node behind the next hop
// of its live route when that node has a session and is neither side;
// else a random directly reached peer, "relay-capable" ones first; none
// without such a peer. `random` supplies the 64-bit choices.
std::optional<uint64_t> pick_rendezvous_coordinator(const TraversalContext& ctx, uint64_t target,
                                                    const std::function<uint64_t()>& random);

}  // namespace zor::mesh
