// Transport: the node's sockets. Its one UDP socket with the session layer
// on it (session table, handshake gate, receive loop), and the router with
// its own loopback socket.
#pragma once

#include <memory>

#include "base/socket_addr.h"

namespace zor::net {
class Router;
class RelayTunnels;
struct DatagramSender;
namespace session {
class SessionSocket;
}
}  // namespace zor::net

namespace zor::mesh {

class PooledSender;

struct Transport {
    std::shared_ptr<net::session::SessionSocket> socket;
    std::shared_ptr<net::Router> router;
    // Relay tunnels through which relayed peers are reached.
    std::shared_ptr<net::RelayTunnels> tunnels;
    // The queue of finished datagrams (closed at shutdown).
    std::shared_ptr<PooledSender> pooled;

    // The socket with the relay tunnels: every mesh send goes through it.
    net::DatagramSender sender() const;

    // The address the node's UDP socket is bound to (a requested port 0
    // shows the port the system chose).
    SocketAddr local_addr() const;
};

}  // namespace zor::mesh
