#include "mesh/peer_table.h"

#include "net/peer_session.h"

namespace zor::mesh {

PeerTable::PeerTable(size_t shard_count) : sessions(shard_count), path_index(shard_count), partitioned(shard_count) {}

std::shared_ptr<net::PeerSession> PeerTable::session_of(uint64_t node_id) const {
    return sessions.read(node_id, [](const SessionEntry& e) { return e.session; }).value_or(nullptr);
}

std::optional<PeerRoute> PeerTable::resolve_peer_route(uint64_t node_id) const {
    return sessions.read(node_id, [](const SessionEntry& e) {
        PeerRoute r{e.session ? e.session->session_id() : 0, e.addr, std::nullopt};
        if (e.kind == PeerPathKind::Direct) {
            if (const SocketAddr* a = e.addr.udp_addr()) r.direct = *a;
        }
        return r;
    });
}

bool PeerTable::peer_is_at(uint64_t node_id, const std::optional<net::PeerAddr>& addr) const {
    if (!addr) return false;
    return sessions.read(node_id, [&](const SessionEntry& e) { return e.addr == *addr; }).value_or(false);
}

std::optional<SessionEntry> PeerTable::peer_entry_if_session(uint64_t node_id, uint64_t session_id) const {
    auto e = sessions.get(node_id);
    if (!e || !e->session || e->session->session_id() != session_id) return std::nullopt;
    return e;
}

}  // namespace zor::mesh
