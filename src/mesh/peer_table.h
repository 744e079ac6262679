// PeerTable: the peers this node holds sessions with.
//
// Shape: `sessions` maps a peer's node id to its session entry (the peer's
// PeerSession and how the peer is reached); `path_index` maps each path a
// session uses back to the peer's node id, so an inbound datagram's source
// names its sender. Both are sharded maps; every lookup holds one shard's
// read lock only while it copies its answer out, and no answer refers into
// a table.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "base/sharded_map.h"
#include "base/socket_addr.h"
#include "mesh/send/partitions.h"
#include "net/peer_addr.h"

namespace zor::net {
class PeerSession;
}

namespace zor::mesh {

// How a peer is reached: straight at its UDP address, or through a relay
// (a relay node's tunnel, or a route through another node's session).
enum class PeerPathKind : uint8_t { Relayed = 0, Routed = 1, Direct = 2 };

struct SessionEntry {
    std::shared_ptr<net::PeerSession> session;
    net::PeerAddr addr;  // where datagrams for the peer go
    PeerPathKind kind = PeerPathKind::Direct;
    // The peer's static key as the handshake reported it (all zero when this
    // node was the responder: the pattern sends none).
    std::array<uint8_t, 32> remote_static{};
    // The first 32 bytes of the peer's message 1 (its ephemeral key), for a
    // session this node installed as the responder of a routed handshake.
    std::optional<std::array<uint8_t, 32>> initiator_ephemeral{};
    // Routed: the handshake that made the session crossed at least one
    // relaying node (its hop count was not 0).
    bool relayed{};
};

// What the transport needs to send to a peer: its session id, where its
// datagrams go, and its UDP address when it is reached directly.
struct PeerRoute {
    uint64_t session_id = 0;
    net::PeerAddr addr;
    std::optional<SocketAddr> direct;
};

class PeerTable {
public:
    explicit PeerTable(size_t shard_count);

    ShardedMap<uint64_t, SessionEntry> sessions;
    ShardedMap<net::PeerAddr, uint64_t, net::PeerAddrHash> path_index;
    // Paths nothing is sent on (the send paths and the heartbeat cycle skip them).
    PartitionSet partitioned;

    std::optional<SessionEntry> entry(uint64_t node_id) const { return sessions.get(node_id); }
    std::shared_ptr<net::PeerSession> session_of(uint64_t node_id) const;
    // Nothing when the node has no session.
    std::optional<PeerRoute> resolve_peer_route(uint64_t node_id) const;
    // Whether the node's session reaches it at exactly `addr` (any path kind).
    bool peer_is_at(uint64_t node_id, const std::optional<net::PeerAddr>& addr) const;
    // The node's entry while it still belongs to session `session_id`.
    std::optional<SessionEntry> peer_entry_if_session(uint64_t node_id, uint64_t session_id) const;
    // The node id a path belongs to.
    std::optional<uint64_t> node_at(const net::PeerAddr& addr) const { return path_index.get(addr); }
    // Whether the node's current session reaches it at exactly `addr`.
    bool peer_uses_addr(uint64_t node_id, const net::PeerAddr& addr) const { return peer_is_at(node_id, addr); }

    // Session installation (mesh/session/install.h) serialises on
    // install_lock, then the peer's stripe; per-peer work that must not
    // interleave with an installation takes the stripe alone. Order:
    // install_lock, stripe, then the tables' shard locks one at a time.
    std::mutex install_lock;
    std::mutex& stripe_of(uint64_t node_id) { return peer_stripes_[node_id % kPeerStripes]; }

private:
    static constexpr size_t kPeerStripes = 64;
    std::array<std::mutex, kPeerStripes> peer_stripes_;
};

}  // namespace zor::mesh
