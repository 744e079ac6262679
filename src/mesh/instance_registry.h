// The process-wide instance registry: a node's instance number -> that
// node's RPC server state. It is the only registry of server state, so two
// nodes built from one key never share a call book.
//
// A node's entry is inserted when the node is built and removed by its
// teardown; nothing else creates entries, so no entry outlives its node.
// Instance numbers come from one process-wide counter starting at 1 (the
// first node built in a process gets 1) and are never reused.
#pragma once

#include <cstdint>
#include <memory>

namespace zor::mesh {

class RpcServerState;

// The next instance number (1, 2, 3, ... in construction order).
uint64_t next_instance_number();

void instance_registry_insert(uint64_t instance, std::shared_ptr<RpcServerState> state);
std::shared_ptr<RpcServerState> instance_registry_get(uint64_t instance);
std::shared_ptr<RpcServerState> instance_registry_remove(uint64_t instance);

}  // namespace zor::mesh
