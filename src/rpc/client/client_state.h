// RpcClientState: the caller's side of one node, shared by every call it
// makes and by its reply router. Made once per node, on first use, and kept
// on the node's RpcState.
//
//   events     the call-event observer
//   metrics    per-service call counters
//   claims     re-announce claims toward peers that refused a subscription
//   subscriptions  the (target, service) pairs whose reply channel is subscribed
//   channels   service name -> its request and reply channels (256 cached)
//   pending    the calls in flight, by call id
//   router     the reply router over `pending`, with the reassembly budget
//   cancels    the node's cancel-token table
//   frames_out how a call's CANCEL and REQUEST_GRANT frames leave the node
#pragma once

#include "base/swap_slot.h"
#include "rpc/client/call_support.h"
#include "rpc/client/framing.h"
#include "rpc/client/pending_calls.h"
#include "rpc/client/reply_router.h"
#include "rpc/client/reply_subscriptions.h"
#include "rpc/serve/metrics.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

namespace zor::mesh {
class MeshNode;
class CancelTable;
}  // namespace zor::mesh

namespace zor::rpc {

class CallNodeOps;
class ServiceRoutingView;

// Sends one control frame of a call (CANCEL, REQUEST_GRANT) to its target
// on the request channel, without waiting for the send (it starts its own
// task) and ignoring its result: (target node id, request channel hash,
// stream id, frame).
using CallFrameSender = std::function<void(std::uint64_t, std::uint64_t, std::uint64_t, Bytes)>;

class RpcClientState {
public:
    RpcClientState(std::uint64_t local_node_id, std::uint64_t origin, std::shared_ptr<mesh::CancelTable> cancels);

    std::uint64_t local_node_id() const { return local_node_id_; }
    // This node's origin hash: the caller id in frames and reply channel names.
    std::uint64_t origin() const { return channels_.origin(); }

    const std::shared_ptr<CallEvents>& events() const { return events_; }
    // Per-service counters of the calls this node makes.
    const std::shared_ptr<RpcMetricsRegistry>& metrics() const { return metrics_; }
    const std::shared_ptr<ReannounceClaims>& claims() const { return claims_; }
    const std::shared_ptr<ReplySubscriptionRegistry>& subscriptions() const { return subscriptions_; }
    ServiceChannelCache& channels() { return channels_; }
    PendingCallTable& pending() { return pending_; }
    // Where every frame on this node's reply channels goes.
    ReplyRouter& router() { return router_; }
    mesh::CancelTable& cancels() const { return *cancels_; }

    void set_frame_sender(CallFrameSender sender);
    // Sends the CANCEL frame of a call (kind 18, this node's origin, the
    // call id, the request channel's hash) to `target`, once, without
    // waiting. With no sender installed it is dropped and counted.
    void send_call_cancel(std::uint64_t target, const ServiceChannels& channels, std::uint64_t call_id) const;
    // Sends a REQUEST_GRANT of `count` response chunks (36 bytes: the
    // 32-byte header, kind 20, then the count big-endian).
    void send_request_grant(std::uint64_t target, const ServiceChannels& channels, std::uint64_t call_id,
                            std::uint32_t count) const;
    // Control frames dropped because no sender was installed.
    std::uint64_t frames_unsent() const { return frames_unsent_.load(std::memory_order_relaxed); }

    // The node-wide counter that RoundRobin and Random picks advance.
    std::atomic<std::uint64_t>& routing_counter() { return routing_counter_; }

    // The node bindings (rpc/call_node.h), made once per node: the node's
    // side of every call and what routed calls read of it.
    std::once_flag node_bound;
    std::shared_ptr<CallNodeOps> node_ops;
    std::shared_ptr<ServiceRoutingView> node_view;

private:
    std::uint64_t local_node_id_;
    std::shared_ptr<CallEvents> events_;
    std::shared_ptr<RpcMetricsRegistry> metrics_ = std::make_shared<RpcMetricsRegistry>();
    std::shared_ptr<ReannounceClaims> claims_ = std::make_shared<ReannounceClaims>();
    std::shared_ptr<ReplySubscriptionRegistry> subscriptions_ = std::make_shared<ReplySubscriptionRegistry>();
    ServiceChannelCache channels_;
    PendingCallTable pending_;
    ReplyRouter router_{pending_};
    std::shared_ptr<mesh::CancelTable> cancels_;
    void send_frame(std::uint64_t target, const ServiceChannels& channels, Bytes frame) const;

    SwapSlot<CallFrameSender> frames_out_;
    mutable std::atomic<std::uint64_t> frames_unsent_{0};
    std::atomic<std::uint64_t> routing_counter_{0};
};

// The node's client state, made on first use (thread-safe).
const std::shared_ptr<RpcClientState>& client_state(const mesh::MeshNode& node);

// The guard of a unary call. Released exactly once (destruction or
// release()): the call is cancelled locally (its pending entry leaves the
// table), then, unless the call completed (the request never left, a reply
// arrived, or the slot closed without one), one CANCEL goes to the target.
class CallCancelGuard {
public:
    CallCancelGuard(std::shared_ptr<RpcClientState> state, std::shared_ptr<const ServiceChannels> channels,
                    std::uint64_t target, std::uint64_t call_id)
        : state_(std::move(state)), channels_(std::move(channels)), target_(target), call_id_(call_id) {}
    CallCancelGuard(CallCancelGuard&& o) noexcept
        : state_(std::move(o.state_)),
          channels_(std::move(o.channels_)),
          target_(o.target_),
          call_id_(o.call_id_),
          completed_(o.completed_) {}
    CallCancelGuard& operator=(CallCancelGuard&&) = delete;
    CallCancelGuard(const CallCancelGuard&) = delete;
    ~CallCancelGuard() { release(); }

    void mark_completed() { completed_ = true; }
    bool completed() const { return completed_; }
    std::uint64_t call_id() const { return call_id_; }
    void release();

private:
    std::shared_ptr<RpcClientState> state_;  // empty once released
    std::shared_ptr<const ServiceChannels> channels_;
    std::uint64_t target_;
    std::uint64_t call_id_;
    bool completed_ = false;
};

}  // namespace zor::rpc
