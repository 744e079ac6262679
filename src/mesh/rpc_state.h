// RpcState: the node's RPC side. The server state (in-flight calls; the
// instance registry maps the node's instance number to it) and the
// cancellation token table where callers and cancellers meet.
#pragma once

#include <memory>

#include "mesh/cancel_table.h"
#include "mesh/rpc_server_state.h"

namespace zor::mesh {

struct RpcState {
    std::shared_ptr<RpcServerState> server;
    std::shared_ptr<CancelTable> cancels;
};

}  // namespace zor::mesh
