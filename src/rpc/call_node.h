// The caller's side of zrpc bound to a mesh node: what a call needs of the
// node (CallNodeOps), what a routed call reads of it (ServiceRoutingView),
// how a call's CANCEL and REQUEST_GRANT frames leave it, how frames on its
// reply channels reach the reply router, and the node's call entry points.
//
// Every part holds the node's components by shared pointer, never the node:
// a call outliving the node's last holder finds its sends failing, not a
// dangling node.
//
// Session ends: when a peer's session is replaced or evicted, the peer has
// dropped this node from every roster, so the reply subscriptions held
// there are forgotten (the next call to it subscribes again).
#pragma once

#include "base/bytes.h"
#include "base/error.h"
#include "rpc/client/call_error.h"
#include "rpc/client/client_stream.h"
#include "rpc/client/duplex.h"
#include "rpc/client/server_stream.h"
#include "rpc/client/service_routing.h"
#include "rpc/client/unary_call.h"
#include "rt/task.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace zor::mesh {
class MeshNode;
}

namespace zor::rpc {

class RpcClientState;

// The node's client state with its node bindings installed (the frame
// sender and the session-end hook), once per node; thread-safe.
std::shared_ptr<RpcClientState> attach_client(const mesh::MeshNode& node);

// The node's side of a call: publishing to the target, its session and
// generation, pins, the reply-channel Subscribe, re-announcement and the
// indexing of reply channels into the node's channel handlers.
std::shared_ptr<CallNodeOps> call_node_ops(const mesh::MeshNode& node);

// What a routed call reads of the node: the capability fold, pins, the
// proximity graph's latency estimate and the node's routing counter.
std::shared_ptr<ServiceRoutingView> service_routing_view(const mesh::MeshNode& node);

// ---- the node's call entry points ----

// One unary call to `service` on node `target`.
rt::Task<Result<RpcResponse, RpcCallError>> dispatch_call(const mesh::MeshNode& node, std::uint64_t target,
                                                          std::string service, Bytes body, RpcCallOptions options);
// One unary call to a node advertising "zrpc:{service}", picked by the
// options' routing policy.
rt::Task<Result<RpcResponse, RpcCallError>> call_service(const mesh::MeshNode& node, std::string service, Bytes body,
                                                         RoutedCallOptions options);
// A server-streaming call to `target`, or to a node picked as above.
rt::Task<Result<RpcResponseStream, RpcCallError>> call_streaming(const mesh::MeshNode& node, std::uint64_t target,
                                                                 std::string service, Bytes body,
                                                                 RpcCallOptions options);
rt::Task<Result<RpcResponseStream, RpcCallError>> call_service_streaming(const mesh::MeshNode& node,
                                                                         std::string service, Bytes body,
                                                                         RoutedCallOptions options);
// A client-streaming and a duplex call to `target`.
rt::Task<Result<RpcClientStreamCall, RpcCallError>> call_client_streaming(const mesh::MeshNode& node,
                                                                          std::uint64_t target, std::string service,
                                                                          RpcCallOptions options);
rt::Task<Result<RpcDuplexCall, RpcCallError>> call_duplex(const mesh::MeshNode& node, std::uint64_t target,
                                                          std::string service, RpcCallOptions options);

// The node ids whose capability records carry "zrpc:{service}", ascending.
std::vector<std::uint64_t> find_service_nodes(const mesh::MeshNode& node, std::string_view service);

}  // namespace zor::rpc
