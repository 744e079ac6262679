// RpcState: the node's RPC side. The server state (in-flight calls; the
// instance registry maps the node's instance number to it) and the
// cancellation token table where callers and cancellers meet.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "base/swap_slot.h"
#include "mesh/cancel_table.h"
#include "mesh/dispatch/unserved.h"
#include "mesh/rpc_server_state.h"
#include "rt/sync.h"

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
    // Answers in progress to requests for services not served here, at most
    // kUnservedReplyPermits at once; the answer itself is the rpc layer's
    // hook, installed by rpc::attach (none: such requests go on unanswered).
    static constexpr size_t kUnservedReplyPermits = 64;
    std::shared_ptr<rt::Semaphore> unserved_replies = std::make_shared<rt::Semaphore>(kUnservedReplyPermits);
    SwapSlot<const UnservedReplyHook> unserved_hook;
    // Set once a hook is stored: the per-packet path reads this flag and
    // takes the slot's lock only on nodes that answer.
    std::atomic<bool> unserved_hook_set{false};
    // Large-response transfers in progress on the node, shared by every
    // service: at most eight.
    std::shared_ptr<rt::Semaphore> large_response_slots = std::make_shared<rt::Semaphore>(8);
    // The caller's side (rpc/client/client_state.h), made by the rpc layer
    // on the node's first call; the mesh only keeps it.
    std::once_flag client_once;
    std::shared_ptr<rpc::RpcClientState> client;
    // Told a peer's node id when its session leaves the node (replaced by
    // a newer one, or evicted): the peer dropped every channel membership
    // this node held with it, so the caller's side forgets its reply
    // subscriptions there. Installed by the rpc layer; empty: nobody asks.
    SwapSlot<const std::function<void(uint64_t)>> session_ended_hook;
    // Wakes every waiter whenever a peer's session leaves the node (the
    // same moments as the hook): work pinned to one session (a large
    // response's transfer) waits on it instead of polling the peer table.
    rt::Notify session_ended_signal;
    // Told a peer's node id when the failure detector declares it failed
    // (its session stays until eviction): the caller's side ends every call
    // still waiting on that peer. Installed by the rpc layer; empty: nobody
    // asks.
    SwapSlot<const std::function<void(uint64_t)>> peer_failed_hook;
};

// Runs the session-ended hook, if one is installed. Cheap when none is.
inline void tell_session_ended(const RpcState* rpc, uint64_t peer) {
    if (!rpc) return;
    rpc->session_ended_signal.notify_waiters();
    if (auto hook = rpc->session_ended_hook.load()) (*hook)(peer);
}

// Runs the peer-failed hook, if one is installed.
inline void tell_peer_failed(const RpcState* rpc, uint64_t peer) {
    if (!rpc) return;
    if (auto hook = rpc->peer_failed_hook.load()) (*hook)(peer);
}

}  // namespace zor::mesh
