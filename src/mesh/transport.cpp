#include "mesh/transport.h"

#include "net/datagram_sender.h"
#include "net/router.h"
#include "net/session/session_socket.h"

namespace zor::mesh {

SocketAddr Transport::local_addr() const { return socket->transport()->local_addr(); }

net::DatagramSender Transport::sender() const { return net::DatagramSender{socket->transport(), tunnels}; }

}  // namespace zor::mesh
