#include "mesh/transport.h"

#include "net/router.h"
#include "net/session/session_socket.h"

namespace zor::mesh {

SocketAddr Transport::local_addr() const { return socket->transport()->local_addr(); }

}  // namespace zor::mesh
