// Session installation: the one step that makes a finished handshake's
// session a peer's current session. Every way a session comes into being
// (connect, accept, and later the relayed and upgraded paths) ends here.
//
// Under the peer table's installation lock, then the peer's stripe lock,
// it changes together:
//   - the peer table: the peer's entry (session, address, path kind), and
//     its path index (a direct path's address names the peer; the old
//     address of a replaced session no longer does);
//   - the address book (the peer's current address);
//   - the socket's session table: the new session with the handler the
//     dispatch makes for it; a replaced session leaves it;
//   - the route table: a direct path teaches the learned route to the peer
//     (origin the peer) and moves every route that used the peer's old
//     address to the new one; a routed path sets the static route through
//     its next hop and withdraws the peer's learned routes.
// A replaced session stays usable by whoever still holds it; only the
// tables stop naming it. Installation never fails: a refusal (replace-only
// with no entry, or with another session than expected) changes nothing.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "mesh/peer_table.h"
#include "net/peer_addr.h"
#include "wire/session_keys.h"

namespace zor::net {
class PeerSession;
}

namespace zor::mesh {

class MeshNode;

// Streams of a mesh session start unreliable; reliable streams are opened as
// such by their owners.
inline constexpr bool kMeshSessionsReliable = false;

// How this node reaches a peer.
struct PeerPath {
    PeerPathKind kind = PeerPathKind::Direct;
    // Direct: where the peer itself answers; otherwise the next hop.
    net::PeerAddr addr;
    // Routed or relayed: the node that answers at `addr`, when known.
    std::optional<uint64_t> relay;
    // Routed: the handshake crossed at least one relaying node.
    bool relayed = false;

    static PeerPath direct(const net::PeerAddr& a) { return PeerPath{PeerPathKind::Direct, a, std::nullopt}; }
};

struct InstallOutcome {
    bool installed = false;
    uint64_t session_id = 0;   // of the session built, installed or not
    uint64_t route_stamp = 0;  // the route entry's stamp (when installed)
    std::shared_ptr<net::PeerSession> session;  // installed: the new current session
};

// Builds the session from `keys` and installs it for `peer` (see above).
// `replace_only`: install only over an existing entry whose session id is
// `expected_session_id`.
InstallOutcome install_session(const MeshNode& node, uint64_t peer, const PeerPath& path, const wire::SessionKeys& keys,
                               bool replace_only = false, uint64_t expected_session_id = 0);

}  // namespace zor::mesh
