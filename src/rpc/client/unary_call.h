// The caller's side of one unary zrpc call: one request to one service on
// one named target node, one response or one RpcCallError back. Nothing is
// retried; the only repetition inside is the reply subscription's.
//
// Order: channels (NoRoute, uncounted) -> call id -> request (flags 0x0040,
// 0x0044 with trace headers, which lead the caller's own) -> organisation
// proof when the options carry an intent (Codec, uncounted) -> metrics start
// -> reply subscription -> the target's session (NoRoute "RPC target
// session retired before dispatch", uncounted) -> pending entry and its
// armed guard -> REQUEST frame published -> wait.
// The wait takes, on every wake-up and in this order: the cancel token,
// the reply (or its slot closing), the deadline; every 100 ms it checks the
// target's session and drops the pending entry when the session is gone,
// replaced or the node shut down, so such a call fails within about 100 ms
// with "rpc client pending sender dropped (no response will arrive)". The
// same failure ends it as soon as the failure detector declares the target
// failed (PendingCallTable::fail_target).
// A cancelled or timed-out call leaves its guard armed: one CANCEL follows.
#pragma once

#include "base/error.h"
#include "bus/adapter.h"
#include "rpc/client/call_error.h"
#include "rpc/client/framing.h"
#include "rpc/client/org_admission.h"
#include "rpc/client/reply_subscriptions.h"
#include "rpc/wire/message.h"
#include "rt/task.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace zor::rpc {

class RpcClientState;

// The caller's per-call options (the unary call reads these).
struct RpcCallOptions {
    std::uint64_t cancel_token = 0;  // 0: none
    RpcHeaders request_headers;
    std::optional<TraceContext> trace;
    std::optional<std::chrono::steady_clock::time_point> deadline;
    // For a protected service: the proof of this node's organisation
    // membership is signed onto the request.
    std::shared_ptr<const OrgProofIntent> org_intent;
    // Streaming calls: response chunks the server may send before it needs
    // a grant, and request chunks this node may send before it needs one.
    std::optional<std::uint32_t> stream_window_initial;
    std::optional<std::uint32_t> request_window_initial;
};

// What a call needs of its node beyond subscribing.
class CallNodeOps : public ReplySubscribeOps {
public:
    // The identity of the target's current session; nullopt when there is
    // none or it is retired.
    virtual std::optional<std::uint64_t> current_session(std::uint64_t target) = 0;
    virtual bool is_shut_down() = 0;
    // Whether the failure detector holds `target` failed now: a call that
    // registers while it is ends at once, as the calls pending when it was
    // declared failed did.
    virtual bool target_failed(std::uint64_t) { return false; }
    // The entity this node has pinned for `target`, if any.
    virtual std::optional<identity::EntityId> pinned_entity(std::uint64_t target) = 0;
    // The Noise handshake hash of the session with `target`, if recorded.
    virtual std::optional<std::array<std::uint8_t, 32>> handshake_hash(std::uint64_t target) = 0;
    // Publishes one frame to `target` on the request channel `channel_hash`,
    // stream `stream_id`, reliably.
    virtual rt::Task<Result<void, bus::AdapterError>> publish_to_subscriber(std::uint64_t target,
                                                                           std::uint64_t channel_hash,
                                                                           std::uint64_t stream_id, Bytes frame) = 0;
};

// The REQUEST frame: the 32-byte header (kind 16, origin, call id, request
// channel hash) and the request's wire form, in one buffer sized up front.
// Refused (nothing built) when the request breaks the wire bounds.
Result<Bytes, RpcWireError> build_request_frame(std::uint64_t origin, std::uint64_t call_id,
                                                std::uint64_t request_channel_hash, const RpcRequest& request);

// A send failure: NoRoute when the session to the target is missing ("no
// session for subscriber" / "no session to publisher"), else Transport.
RpcCallError publish_failure(std::uint64_t target, bus::AdapterError e);

// The request of a unary call: trace headers first, then the caller's;
// flags 0x0040 (0x0044 with a trace context); the deadline as Unix ns.
RpcRequest build_unary_request(std::string service, Bytes body, const RpcCallOptions& options);

rt::Task<Result<RpcResponse, RpcCallError>> dispatch_call(std::shared_ptr<RpcClientState> state,
                                                          std::shared_ptr<CallNodeOps> ops, std::uint64_t target,
                                                          std::string service, Bytes body, RpcCallOptions options);

}  // namespace zor::rpc
