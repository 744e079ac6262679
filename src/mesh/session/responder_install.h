// The responder's installation of a routed handshake's session, and the
// guard that undoes it when the answer never leaves.
//
// install_responder_session writes what install_session writes for a routed
// path (peer entry reached through `source`, address book, the socket's
// session table, the static route through `source`), under the same
// installation lock and stripe, but decides differently whether a new
// session may replace the peer's current one:
//   - another static key than the stored one: refused while the current
//     session was heard from within `stale_grace` (the session timeout);
//   - the same key and the same initiator ephemeral: the same message 1
//     again, refused;
//   - the same key otherwise: refused while the current session was heard
//     from within `active_grace` (the smaller of the session timeout and
//     three heartbeat intervals) and is busy (connect/direct_upgrade.h).
// A replaced session leaves the tables; nothing else remembers it.
//
// SessionRollbackGuard is armed from the installation until the answer has
// been handed to the transport. Released while armed (the send failed, the
// reply task was dropped or the node stopped), it undoes the installation
// only as far as the tables still describe this very session: a newer
// installation for the same peer, made in between, is left alone.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "base/duration.h"
#include "mesh/session/install.h"
#include "net/peer_addr.h"
#include "wire/session_keys.h"

namespace zor::net {
class PeerSession;
class RoutingTable;
namespace session {
class SessionTable;
}
}  // namespace zor::net

namespace zor::mesh {

class MeshNode;
class PeerAddressBook;

// The two replacement windows of the responder, from the configuration.
struct ResponderGraces {
    Duration stale_grace;   // session timeout
    Duration active_grace;  // min(session timeout, 3 x heartbeat interval)
};
ResponderGraces responder_graces(Duration session_timeout, Duration heartbeat_interval);

// `now_ns` is the coarse wall clock the sessions' receive times use.
InstallOutcome install_responder_session(const MeshNode& node, uint64_t peer, const net::PeerAddr& source,
                                         uint8_t hop_count, const wire::SessionKeys& keys,
                                         const std::array<uint8_t, 32>& initiator_ephemeral, uint64_t now_ns);

class SessionRollbackGuard {
public:
    // Armed. The references keep the tables alive, not the node.
    SessionRollbackGuard(std::shared_ptr<PeerTable> peers, std::shared_ptr<PeerAddressBook> addresses,
                         std::shared_ptr<net::session::SessionTable> sessions,
                         std::shared_ptr<net::RoutingTable> routes, uint64_t peer, uint64_t session_id,
                         uint64_t route_stamp, net::PeerAddr source);
    ~SessionRollbackGuard();
    SessionRollbackGuard(SessionRollbackGuard&& other) noexcept;
    SessionRollbackGuard(const SessionRollbackGuard&) = delete;
    SessionRollbackGuard& operator=(const SessionRollbackGuard&) = delete;
    SessionRollbackGuard& operator=(SessionRollbackGuard&&) = delete;

    void disarm() noexcept { armed_ = false; }
    bool armed() const noexcept { return armed_; }

private:
    // The undo; true when the guarded session was still the peer's.
    bool roll_back();

    std::shared_ptr<PeerTable> peers_;
    std::shared_ptr<PeerAddressBook> addresses_;
    std::shared_ptr<net::session::SessionTable> sessions_;
    std::shared_ptr<net::RoutingTable> routes_;
    uint64_t peer_;
    uint64_t session_id_;
    uint64_t route_stamp_;  // 0: the installation set no route
    net::PeerAddr source_;
    bool armed_ = true;
};

}  // namespace zor::mesh
