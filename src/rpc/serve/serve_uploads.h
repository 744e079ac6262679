// Serving client-streaming and duplex zrpc services on a node. Both start
// like the other serve functions (admission mode, names, inbox, registry
// entry) and add the service's upload-grant batcher, which returns request
// credit to callers that asked for a request window.
//
// The request loop takes one frame at a time. An open service's frames pass
// the capability-auth gate (a refusal is answered with status 8) and then
// `verify_request_origin`; a protected service's REQUESTs pass the
// caller-origin proof, the node's own announcement of the tag and
// organisation admission (a refusal is answered with status 9 and its
// bucket byte). Then the shape's frame handler runs; calls run as tasks of
// their own.
//
// Releasing the handle retires every call in flight: its context is
// cancelled, its request stream ends, its response window closes, and it
// answers with status 5.
#pragma once

#include "rpc/serve/serve_rpc.h"
#include "rpc/server/client_stream_call.h"
#include "rpc/server/duplex_call.h"

#include <memory>
#include <string_view>

namespace zor::rpc {

// Whether a frame on a client-streaming or duplex service is served: only a
// REQUEST that asks for request-window credit ("zrpc-request-window-initial"
// with a valid u32) is checked, and dropped (counted in
// `request_origin_mismatch_total`) when it comes from a known sender node
// whose pinned identity is missing or hashes to another origin than the
// frame's. A sender node id of 0 always passes.
bool verify_request_origin(const ServeNodeView& view, const InboundRpcFrame& frame, RpcServiceCounters* counters);

// Must be called on the runtime the service's tasks are to run on.
Result<RpcServeHandle, RpcServeError> serve_rpc_client_stream(RpcServeNode node, std::string_view service,
                                                              std::shared_ptr<ClientStreamHandler> handler,
                                                              ServiceAdmissionMode mode);
Result<RpcServeHandle, RpcServeError> serve_rpc_duplex(RpcServeNode node, std::string_view service,
                                                       std::shared_ptr<DuplexHandler> handler,
                                                       ServiceAdmissionMode mode);

}  // namespace zor::rpc
