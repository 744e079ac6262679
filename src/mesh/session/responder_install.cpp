#include "mesh/session/responder_install.h"
#include "mesh/session/install.h"

#include <algorithm>
#include <mutex>

#include "base/duration.h"
#include "mesh/config.h"
#include "mesh/connect/direct_upgrade.h"
#include "mesh/dispatch/session_handler.h"
#include "mesh/liveness.h"
#include "mesh/node.h"
#include "mesh/node_core.h"
#include "mesh/peer_table.h"
#include "mesh/rpc_state.h"
#include "mesh/session/peer_address_book.h"
#include "mesh/transport.h"
#include "net/peer_session.h"
#include "net/router.h"
#include "net/routing_table.h"
#include "net/session/session_socket.h"
#include "net/session/session_table.h"

namespace zor::mesh {

namespace {

// now - then in nanoseconds, 0 when `then` is later.
uint64_t since(uint64_t now_ns, uint64_t then_ns) { return now_ns > then_ns ? now_ns - then_ns : 0; }

enum class Verdict { Replace, Refuse };

Verdict judge(const SessionEntry& old, const wire::SessionKeys& keys, const std::array<uint8_t, 32>& ephemeral,
              const ResponderGraces& graces, uint64_t now_ns) {
    if (!old.session) return Verdict::Replace;
    const uint64_t quiet = since(now_ns, old.session->last_recv_ns.load(std::memory_order_relaxed));
    if (old.remote_static != keys.remote_static) {
        return quiet <= graces.stale_grace.as_nanos_saturating() ? Verdict::Refuse : Verdict::Replace;
    }
    if (old.initiator_ephemeral && *old.initiator_ephemeral == ephemeral) return Verdict::Refuse;
    if (quiet <= graces.active_grace.as_nanos_saturating() && session_is_busy(*old.session)) return Verdict::Refuse;
    return Verdict::Replace;
}

}  // namespace

ResponderGraces responder_graces(Duration session_timeout, Duration heartbeat_interval) {
    const uint64_t hb = heartbeat_interval.as_nanos_saturating();
    const uint64_t three = hb > UINT64_MAX / 3 ? UINT64_MAX : hb * 3;
    const uint64_t active = std::min(session_timeout.as_nanos_saturating(), three);
    return ResponderGraces{session_timeout, Duration::from_nanos(active)};
}

InstallOutcome install_responder_session(const MeshNode& node, uint64_t peer, const net::PeerAddr& source,
                                         uint8_t hop_count, const wire::SessionKeys& keys,
                                         const std::array<uint8_t, 32>& initiator_ephemeral, uint64_t now_ns) {
    PeerTable& peers = *node.peers();
    const MeshNodeConfig& cfg = node.core()->config;
    std::lock_guard install(peers.install_lock);
    std::lock_guard stripe(peers.stripe_of(peer));

    const size_t pool_size = static_cast<size_t>(std::max<uint64_t>(cfg.session_queue_capacity, 1));
    InstallOutcome out;
    out.session_id = keys.session_id;

    std::optional<SessionEntry> old = peers.entry(peer);
    if (old && judge(*old, keys, initiator_ephemeral, responder_graces(cfg.session_timeout, cfg.heartbeat_interval),
                     now_ns) == Verdict::Refuse) {
        return out;
    }

    auto session = net::PeerSession::create(keys, source, pool_size, kMeshSessionsReliable);
    peers.sessions.insert(peer, SessionEntry{session, source, PeerPathKind::Routed, keys.remote_static,
                                             initiator_ephemeral, hop_count != 0});
    node.liveness()->addresses->record(peer, source);

    const auto& table = node.transport()->socket->sessions();
    table->insert({session, make_session_handler(node, peer, session)});
    if (old && old->session && old->session->session_id() != session->session_id()) {
        table->remove(old->session->session_id());
        tell_session_ended(node.rpc().get(), peer);
    }
    // An old direct address no longer names the peer.
    if (old && old->kind == PeerPathKind::Direct && !(old->addr == source)) {
        peers.path_index.remove_if(old->addr, [peer](uint64_t id) { return id == peer; });
    }

    out.route_stamp = node.transport()->router->routes()->add_route(peer, source);
    out.installed = true;
    out.session = std::move(session);
    return out;
}

SessionRollbackGuard::SessionRollbackGuard(std::shared_ptr<PeerTable> peers, std::shared_ptr<PeerAddressBook> addresses,
                                           std::shared_ptr<net::session::SessionTable> sessions,
                                           std::shared_ptr<net::RoutingTable> routes, uint64_t peer,
                                           uint64_t session_id, uint64_t route_stamp, net::PeerAddr source)
    : peers_(std::move(peers)),
      addresses_(std::move(addresses)),
      sessions_(std::move(sessions)),
      routes_(std::move(routes)),
      peer_(peer),
      session_id_(session_id),
      route_stamp_(route_stamp),
      source_(std::move(source)) {}

SessionRollbackGuard::SessionRollbackGuard(SessionRollbackGuard&& other) noexcept
    : peers_(std::move(other.peers_)),
      addresses_(std::move(other.addresses_)),
      sessions_(std::move(other.sessions_)),
      routes_(std::move(other.routes_)),
      peer_(other.peer_),
      session_id_(other.session_id_),
      route_stamp_(other.route_stamp_),
      source_(std::move(other.source_)),
      armed_(std::exchange(other.armed_, false)) {}

SessionRollbackGuard::~SessionRollbackGuard() {
    if (armed_ && peers_) roll_back();
}

bool SessionRollbackGuard::roll_back() {
    armed_ = false;
    std::lock_guard install(peers_->install_lock);
    std::lock_guard stripe(peers_->stripe_of(peer_));
    // Only while the peer's entry still holds the guarded session: a newer
    // installation keeps everything it wrote.
    auto removed = peers_->sessions.remove_if(peer_, [this](const SessionEntry& e) {
        return e.session && e.session->session_id() == session_id_;
    });
    if (!removed) return false;
    addresses_->forget_if(peer_, source_);
    sessions_->remove(session_id_);
    if (route_stamp_ != 0) {
        routes_->update_if(peer_, route_stamp_,
                           [](std::optional<net::Route>& static_route, std::optional<net::Route>&) {
                               static_route.reset();
                           });
    }
    return true;
}

}  // namespace zor::mesh
