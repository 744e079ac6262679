#include "mesh/session/install.h"

#include <algorithm>
#include <mutex>

#include "mesh/config.h"
#include "mesh/dispatch/session_handler.h"
#include "mesh/inbound.h"
#include "mesh/liveness.h"
#include "mesh/node.h"
#include "mesh/node_core.h"
#include "mesh/rpc_state.h"
#include "mesh/streams/stream_control.h"
#include "mesh/transport.h"
#include "net/peer_session.h"
#include "net/router.h"
#include "net/routing_table.h"
#include "net/session/session_socket.h"

namespace zor::mesh {

InstallOutcome install_session(const MeshNode& node, uint64_t peer, const PeerPath& path, const wire::SessionKeys& keys,
                               bool replace_only, uint64_t expected_session_id) {
    PeerTable& peers = *node.peers();
    std::lock_guard install(peers.install_lock);
    std::lock_guard stripe(peers.stripe_of(peer));

    const size_t pool_size = static_cast<size_t>(std::max<uint64_t>(node.core()->config.session_queue_capacity, 1));
    auto session = net::PeerSession::create(keys, path.addr, pool_size, kMeshSessionsReliable);
    InstallOutcome out;
    out.session_id = session->session_id();

    std::optional<SessionEntry> old = peers.entry(peer);
    if (replace_only && (!old || !old->session || old->session->session_id() != expected_session_id)) return out;

    peers.sessions.insert(peer, SessionEntry{session, path.addr, path.kind, keys.remote_static, std::nullopt, path.relayed});
    node.liveness()->addresses->record(peer, path.addr);

    // The socket's table: the new session with its handler, the old one out.
    const auto& table = node.transport()->socket->sessions();
    table->insert({session, make_session_handler(node, peer, session)});
    if (old && old->session && old->session->session_id() != session->session_id()) {
        table->remove(old->session->session_id());
        tell_session_ended(node.rpc().get(), peer);
        // Its streams end with it: their senders learn at their next send,
        // and what they had unacknowledged is counted as lost.
        const uint64_t lost = old->session->end_streams();
        if (node.inbound() && node.inbound()->streams) {
            node.inbound()->streams->stats.unacked_at_session_end.fetch_add(lost, std::memory_order_relaxed);
        }
    }

    // The old direct address no longer names the peer once it moved or is
    // reached through someone else.
    const bool old_direct = old && old->kind == PeerPathKind::Direct;
    if (old_direct && !(path.kind == PeerPathKind::Direct && old->addr == path.addr)) {
        peers.path_index.remove_if(old->addr, [peer](uint64_t id) { return id == peer; });
    }

    net::RoutingTable& routes = *node.transport()->router->routes();
    if (path.kind == PeerPathKind::Direct) {
        out.route_stamp = routes.learn_route(peer, path.addr, peer);
        if (old && !(old->addr == path.addr)) {
            routes.repoint(peer, old->addr, path.addr);
            if (auto e = routes.entry(peer)) out.route_stamp = e->stamp;
        }
        peers.path_index.insert(path.addr, peer);
    } else {
        out.route_stamp = routes.add_route(peer, path.addr);
        if (old_direct) {
            routes.withdraw_learned(peer);
            if (auto e = routes.entry(peer)) out.route_stamp = e->stamp;
        }
    }
    out.installed = true;
    out.session = std::move(session);
    return out;
}

}  // namespace zor::mesh
