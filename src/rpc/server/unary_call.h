// The task of one admitted unary call: runs the service's handler, counts
// the run, turns what happened into exactly one response and delivers it
// (whole, through the large-response sender, or as fragments), then takes
// the call out of flight and finishes its admitted call record.
//
// The handler runs as a task of its own in the call's scope. When the scope
// stops (the node shuts down) the call does not wait for it: the handler is
// aborted, and the response is the node-shutdown outcome's (status 5, the
// text of an observed cancel) unless an outcome was recorded for the call.
//
// Handlers enter through `UnaryHandler`; the response paths through two
// callables, so the serve loop decides how replies reach the caller.
#pragma once

#include "mesh/rpc_server_state.h"
#include "rpc/server/call_scope.h"
#include "rpc/serve/metrics.h"
#include "rpc/server/large_response.h"
#include "rpc/server/responses.h"
#include "rpc/server/unary_intake.h"
#include "rt/task.h"

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace zor::rpc {

// Where a call's responses go: the caller's origin, the service's channel
// word, the request frame's word at offset 4 and its call id.
struct ReplyAddress {
    std::uint64_t origin = 0;
    std::uint64_t channel_word = 0;
    std::uint64_t word4 = 0;
    std::uint64_t call_id = 0;
};

// What a handler sees of its call.
struct UnaryCall {
    RpcRequest request;
    std::shared_ptr<RpcCallContext> context;
    ReplyAddress address;
    std::optional<TraceContext> trace;
    std::optional<std::array<std::uint8_t, 160>> org_context;  // organisation-admitted calls
};

class UnaryHandler {
public:
    virtual ~UnaryHandler() = default;
    // An exception escaping the handler counts as a panic.
    virtual rt::Task<UnaryHandlerResult> call(UnaryCall call) = 0;
};

// Sends one response; failures are the sender's to count, never retried.
using ResponseSender = std::function<rt::Task<void>(ReplyAddress, RpcResponse)>;
// Transfers one response too large for a packet (the service's
// LargeResponseSender, or a stand-in).
using LargeResponseTransfer = std::function<rt::Task<void>(LargeResponseJob)>;

struct UnaryServeContext {
    std::shared_ptr<UnaryHandler> handler;
    ResponseSender send;
    std::shared_ptr<InFlightCalls> in_flight;
    std::shared_ptr<RpcServiceCounters> metrics;  // may be empty
    LargeResponseTransfer large_sender;           // may be empty
    // Where the calls and their handlers run; its stop ends a call at once.
    CallScope calls;
};

struct UnaryCallInput {
    AdmittedUnaryCall call;
    CallKey key;
    ReplyAddress address;
    // The node that sent the request (0: not known) and the session it came
    // on: a large response goes back only on that session.
    std::uint64_t from_node = 0;
    std::uint64_t session = 0;
    std::optional<std::array<std::uint8_t, 160>> org_context;
    // Organisation-admitted calls: the state and the call guard of the
    // dispatched record (finishes it with kind 1 when the task ends).
    std::shared_ptr<mesh::RpcServerState> state;
    mesh::CallRecordGuard guard;
};

rt::Task<void> run_unary_call(std::shared_ptr<UnaryServeContext> serve, UnaryCallInput input);

}  // namespace zor::rpc

namespace zor::rpc {

// Organisation admission that came with a frame: the context made at
// dispatch, the record's state and call guard, the 160-byte context record.
struct UnaryOrgAdmission {
    std::shared_ptr<RpcCallContext> context;
    std::shared_ptr<mesh::RpcServerState> state;
    mesh::CallRecordGuard guard;
    std::array<std::uint8_t, 160> record{};
};

// What one frame of a unary service asks for: a refusal to send, a call
// task to spawn, or nothing (CANCEL, short or unknown frames).
struct UnaryFrameAction {
    std::optional<RpcResponse> reply;
    std::optional<UnaryCallInput> spawn;
    // The refusal answers a REQUEST under the key of a call still running:
    // it must leave that call's remembered reply route in place.
    bool call_running = false;
};

// The frame handler of a unary service. Frames shorter than 24 bytes and
// REQUESTs shorter than 32 are dropped; kinds other than REQUEST and CANCEL
// are ignored. An admission that does not become a call task is dropped
// here, which finishes its record.
UnaryFrameAction handle_unary_frame(UnaryIntake& intake, const Bytes& frame, std::uint64_t sender_origin,
                                    std::uint64_t channel_word, std::optional<UnaryOrgAdmission> admission,
                                    std::optional<std::uint64_t> now_ns);

}  // namespace zor::rpc
