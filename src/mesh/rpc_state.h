// RpcState: the node's RPC side. The server state (in-flight calls; the
// instance registry maps the node's instance number to it) and the
// cancellation token table where callers and cancellers meet.
#pragma once

#include <memory>
#include <mutex>

#include "mesh/cancel_table.h"
#include "mesh/rpc_server_state.h"

namespace zor::rpc {
class RpcClientState;
}

namespace zor::mesh {

class ServedServices;

struct RpcState {
    std::shared_ptr<RpcServerState> server;
    std::shared_ptr<CancelTable> cancels;
    // The zrpc services this node serves, with who may call each; the
    // node's announcements carry the public ones.
    std::shared_ptr<ServedServices> rpc_services;
    // The caller's side (rpc/client/client_state.h), made by the rpc layer
    // on the node's first call; the mesh only keeps it.
    std::once_flag client_once;
    std::shared_ptr<rpc::RpcClientState> client;
};

}  // namespace zor::mesh
