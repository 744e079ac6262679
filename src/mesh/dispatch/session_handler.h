// The handler that takes one peer session's opened packets off the session
// layer's receive loop and hands them to the node's inbound dispatch
// (dispatch.h).
#pragma once

#include <cstdint>
#include <memory>

#include "net/session/session_table.h"

namespace zor::mesh {

class MeshNode;

// Made when a session with `node_id` is installed; holds the components
// the dispatch works on, never the node.
std::shared_ptr<net::session::SessionHandler> make_session_handler(const MeshNode& node, uint64_t node_id,
                                                                   std::shared_ptr<net::PeerSession> session);

}  // namespace zor::mesh
