// MeshNode::connect and MeshNode::accept: a Noise handshake over the node's
// session socket (see pending_handshakes.h for how the handshakes in flight
// are kept), then the steps that make the peer a member: its session
// installed (on the receive loop, before the peer's first packet can be
// read), the peer counted alive, a background pass asked for.
//
// The socket's one receive loop reads every datagram from the first
// connect or accept on; before that the node is idle. start adds the
// node's own loops beside it.

// g++ 12 reports Asio's coroutine frame allocator as a mismatched new/delete
// pair in some coroutines of this file (a known false positive: both sides
// are awaitable_frame_base's own operators).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <vector>

#include "base/duration.h"
#include "mesh/announce/announce_loops.h"
#include "mesh/connect/handshake_errors.h"
#include "mesh/connect/prologue.h"
#include "mesh/lifecycle.h"
#include "mesh/liveness.h"
#include "mesh/liveness/beacon_burst.h"
#include "mesh/nat_state.h"
#include "mesh/node.h"
#include "mesh/node_core.h"
#include "mesh/peer_table.h"
#include "mesh/route/node_routing.h"
#include "mesh/routing.h"
#include "mesh/session/install.h"
#include "mesh/transport.h"
#include "net/peer_session.h"
#include "net/session/session_socket.h"

namespace zor::mesh {

namespace {

using bus::AdapterError;
using net::session::HandshakeOutcome;

// What the installer (on the receive loop) leaves for the call: written
// before the handshake's result is published under the driver's lock, read
// after the driver returned it.
using InstallSlot = std::shared_ptr<std::optional<InstallOutcome>>;

net::session::SessionInstaller installer(std::weak_ptr<MeshNode> node, uint64_t peer, InstallSlot slot) {
    return [node = std::move(node), peer, slot = std::move(slot)](const HandshakeOutcome& o) {
        // The calling connect or accept holds the node, so this is never
        // its last reference.
        auto n = node.lock();
        if (!n) return;
        *slot = install_session(*n, peer, PeerPath::direct(net::PeerAddr::udp(o.peer)), o.keys);
    };
}

std::vector<uint8_t> to_vector(const HandshakePrologue& p) { return {p.begin(), p.end()}; }

// Post-handshake: the peer is alive (a completed handshake is a sign of
// life), and the node's neighbours hear of the new link in a burst of two
// beacon rounds.
void after_handshake(const MeshNode& node, uint64_t peer, const SocketAddr& addr, std::optional<uint64_t> session_id) {
    if (node.routing()->graph) seed_neighbour(*node.routing()->graph, peer, net::PeerAddr::udp(addr));
    node.liveness()->detector->refresh(peer, net::PeerAddr::udp(addr), session_id, monotonic_nanos());
    schedule_beacon_burst(node, 1);
}

}  // namespace

rt::Task<Result<void, AdapterError>> MeshNode::connect(SocketAddr peer_addr, std::array<uint8_t, 32> peer_public_key,
                                                       uint64_t peer_node_id) {
    // Held for the whole call: the installer upgrades a weak reference.
    const auto self = shared_from_this();
    if (lifecycle_->shutdown_begun()) co_return Err(AdapterError::fatal("MeshNode has been shut down"));
    const auto& socket = transport_->socket;
    socket->start(lifecycle_->scope().executor());

    auto slot = std::make_shared<std::optional<InstallOutcome>>();
    auto handshake = net::session::start_initiator(
        core_->config.psk, peer_public_key, peer_addr, handshake_attempts(core_->config), socket->transport(),
        socket->handshakes(), installer(self, peer_node_id, slot),
        to_vector(handshake_prologue(core_->node_id, peer_node_id)));
    auto outcome = co_await std::move(handshake);
    if (!outcome) co_return Err(connect_error(std::move(outcome.error())));
    // A later direct dial to the peer (the direct-path upgrade) needs its key.
    (void)nat_->peer_static_keys.insert(peer_node_id, peer_public_key);

    // The session the peer table holds now (a concurrent installation may
    // already have replaced this call's).
    std::optional<uint64_t> session_id;
    if (auto s = peers_->session_of(peer_node_id)) session_id = s->session_id();
    after_handshake(*this, peer_node_id, outcome->peer, session_id);
    co_await announce_to_new_peer(*this, peer_node_id);
    co_return Result<void, AdapterError>{};
}

rt::Task<Result<SocketAddr, AdapterError>> MeshNode::accept(uint64_t peer_node_id) {
    const auto self = shared_from_this();
    // Held until the call returns: start is refused meanwhile.
    auto guard = lifecycle_->begin_accept();
    if (!guard) {
        if (!lifecycle_->started()) co_return Err(AdapterError::fatal("MeshNode has been shut down"));
        co_return Err(AdapterError::fatal(std::string(kAcceptAfterStart)));
    }
    const auto& socket = transport_->socket;

    auto slot = std::make_shared<std::optional<InstallOutcome>>();
    auto handshake = net::session::start_responder(
        core_->config.psk, core_->static_keys, handshake_attempts(core_->config), socket->handshakes(),
        installer(self, peer_node_id, slot), to_vector(handshake_prologue(peer_node_id, core_->node_id)),
        net::session::HandshakeGate::Listen::Beside);
    // The loop starts only once the responder listens: a message 1 that
    // reached the idle socket before this call waits there and is read by
    // it, instead of being drained as unclaimed first.
    socket->start(lifecycle_->scope().executor());
    auto outcome = co_await std::move(handshake);
    if (!outcome) co_return Err(accept_error(std::move(outcome.error())));

    std::optional<uint64_t> session_id;
    if (*slot && (*slot)->installed) session_id = (*slot)->session_id;
    after_handshake(*this, peer_node_id, outcome->peer, session_id);
    co_await announce_to_new_peer(*this, peer_node_id);
    co_return outcome->peer;
}

}  // namespace zor::mesh
