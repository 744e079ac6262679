// How the node's connect and accept show a session-layer handshake failure:
// the kind is kept (Fatal or Connection); a responder's timeout is worded
// as accept words it.
#pragma once

#include <string>

#include "bus/adapter.h"
#include "mesh/config.h"
#include "net/session/handshake.h"

namespace zor::mesh {

// The exact refusal of an accept on a started node.
inline constexpr std::string_view kAcceptAfterStart =
    "Mesh::accept called after start() \xE2\x80\x94 the dispatch loop is already consuming inbound packets and "
    "would race the responder handshake. Call accept() for every peer BEFORE invoking start().";

// The attempts of connect and accept: one wait of handshake_timeout each,
// at most handshake_retries of them, paced by timings.handshake_retry_step.
net::session::HandshakeAttempts handshake_attempts(const MeshNodeConfig& cfg);

// An initiator's failure as connect reports it.
bus::AdapterError connect_error(net::session::HandshakeError e);
// A responder's failure as accept reports it: a timeout names the latest
// datagram that did not decrypt ("{source}: {noise error}"), else the
// latest source the pacer refused, else nothing.
bus::AdapterError accept_error(net::session::HandshakeError e);

}  // namespace zor::mesh
