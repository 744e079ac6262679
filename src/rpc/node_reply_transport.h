// The node's reply path for zrpc servers: the ReplyTransport that
// `send_response` delivers through on a real mesh node.
//
// A direct reply is one channel-publish packet on the caller's own session,
// on the reply channel's publish stream (the routing word), sent reliably; a reply pinned
// to a session goes out only while that session is the caller's current,
// live one ("RPC response session retired" otherwise) and waits for stream
// credit with the publish path's short back-off. A reply for a caller this
// node holds no session with is published on the caller's reply channel to
// whoever subscribed to it here; single subscribers' failures are not errors.
// The caller's node is found by its origin hash among the peers whose
// entity this node knows. Once the node's shutdown has ended its served
// calls (or the node was dropped) the node's replies are closed: every send
// is refused.
#pragma once

#include "rpc/server/reply.h"

#include <memory>

namespace zor::mesh {
class MeshNode;
}

namespace zor::rpc {

// Holds the node's components the sends use, never the node.
std::shared_ptr<ReplyTransport> node_reply_transport(const mesh::MeshNode& node);

}  // namespace zor::rpc
