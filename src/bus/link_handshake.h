// The link's handshake: its settings handed to the session layer's driver
// (net/session/handshake.h), its failures shown as bus adapter errors.
#pragma once

#include <memory>

#include "bus/adapter.h"
#include "bus/config.h"
#include "net/session/handshake.h"
#include "net/session/session_socket.h"
#include "base/socket_addr.h"
#include "rt/task.h"

namespace zor::bus {

// The handshake of `settings`' role over `socket` (registered with its gate
// at once; the task drives the attempts). `install` puts the new session in
// place on the receive loop (see net/session/handshake.h).
rt::Task<Result<net::session::HandshakeOutcome, AdapterError>> run_link_handshake(
    const LinkConfig& settings, const std::shared_ptr<net::session::SessionSocket>& socket,
    net::session::SessionInstaller install);

}  // namespace zor::bus
