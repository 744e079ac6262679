// Transport: the node's sockets. Its one UDP socket with the session layer
// on it (session table, handshake gate, receive loop), and the router with
// its own loopback socket.
#pragma once

#include <memory>

#include "base/socket_addr.h"

namespace zor::net {
class Router;
namespace session {
class SessionSocket;
}
}  // namespace zor::net

namespace zor::mesh {

struct Transport {
    std::shared_ptr<net::session::SessionSocket> socket;
    std::shared_ptr<net::Router> router;

    // The address the node's UDP socket is bound to (a requested port 0
    // shows the port the system chose).
    SocketAddr local_addr() const;
};

}  // namespace zor::mesh
