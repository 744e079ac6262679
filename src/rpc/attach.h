// How the rpc layer sits on a mesh node. The mesh reaches rpc only through
// the hook slot on its RpcState: `attach` fills it, so a request for a
// service nobody serves on the node is answered with status 1. The serve
// functions reach the node through `serve_node`, which gathers the node's
// components a served service uses.
//
// Replies leave through a ReplyTransport: the node's send path for a frame
// on a caller's reply channel (direct on the caller's session, or
// published); `node_reply_transport` is the node's own.
#pragma once

#include "mesh/dispatch/unserved.h"
#include "rpc/serve/serve_rpc.h"
#include "rpc/server/gate.h"
#include "rpc/server/large_response.h"
#include "rpc/server/reply.h"

#include <memory>

namespace zor::mesh {
class MeshNode;
}

namespace zor::rpc {

// What the serve path reads of the node: its id and origin, its own
// announcements in the capability fold, the entity ids of its peers.
std::shared_ptr<ServeNodeView> node_view(const mesh::MeshNode& node);

// The large-response transfers' view of the node: shutdown, the caller's
// session, and the sends through `transport`.
std::shared_ptr<LargeResponseLink> large_response_link(const mesh::MeshNode& node,
                                                       std::shared_ptr<ReplyTransport> transport);

// The rpc layer's per-node parts, kept by whoever holds the node.
struct RpcNodeParts {
    std::shared_ptr<ReplyTransport> transport;
    std::shared_ptr<RpcMetricsRegistry> metrics;
    // Failed organisation admissions per sender, from the node's
    // admission rate-limit settings (token cap, refill per second).
    std::shared_ptr<AdmissionFailureLimiter> limiter;
};

// Installs the unserved-request answer on the node (replacing an earlier
// one) and makes the node's rpc parts.
std::shared_ptr<RpcNodeParts> attach(const mesh::MeshNode& node, std::shared_ptr<ReplyTransport> transport);
// The same over the node's own reply path (node_reply_transport.h).
std::shared_ptr<RpcNodeParts> attach(const mesh::MeshNode& node);

// The components serve_rpc and serve_rpc_streaming use on this node.
RpcServeNode serve_node(const mesh::MeshNode& node, const RpcNodeParts& parts);

// The answer to a request for a service not served here: status 1 with
// "no zrpc service {} is served on this node", addressed to the sender's
// reply channel (named by its entity's origin, else `origin`); the permit
// goes back when the send attempt is over.
rt::Task<void> reply_service_not_served(std::shared_ptr<ServeNodeView> view, std::shared_ptr<ReplyTransport> transport,
                                        mesh::UnservedRequest request);

}  // namespace zor::rpc
