// The task of one admitted server-streaming call and its response pump.
//
// The handler writes chunks into a response sink that never waits (a
// bounded channel of 1,024 chunks; a chunk that does not fit is dropped and
// counted). The pump takes chunks in order, spends one credit per chunk when
// the call is flow-controlled, and sends each as a ("zrpc-streaming",
// "continue") response, one send completing before the next chunk is taken.
// The call task waits for the handler, the pump, the deadline and (for
// calls other starters hand it) an outcome set from outside, decides the
// call's one outcome and sends exactly one terminal response for it.
//
// Outcome precedence: an outcome from outside, the stop of the call's scope
// (the node shutting down: the node-shutdown outcome) or the deadline ends
// the call at once (the handler's context is cancelled, the credit window
// closed, the pump stopped); a CANCEL seen before the end overrides whatever
// else was decided; otherwise the handler's result, or "response pump
// failed" when the pump failed or ended while the handler kept running past
// the grace. The call task sends the terminal response itself before it
// ends, so a call that ends with its scope has sent it.
#pragma once

#include "mesh/rpc_server_state.h"
#include "rpc/serve/metrics.h"
#include "rpc/server/call_scope.h"
#include "rpc/server/responses.h"
#include "rpc/server/stream_intake.h"
#include "rpc/server/unary_call.h"
#include "rt/mpsc.h"
#include "rt/task.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>

namespace zor::rpc {

inline constexpr std::size_t kStreamChannelCapacity = 1024;

struct StreamChunk {
    Bytes body;
};

// The handler's side of the response channel. Copyable; the channel closes
// for the pump once every copy is gone.
// The chunks of one call that never went out (dropped by a full sink or
// failed to send). A stream that lost any does not end as complete.
//
// A handler told of a drop may queue the same chunk again: a drop repeated
// with the same bytes counts once, and a later queued chunk equal to the
// last dropped one makes that loss good. (So a handler that floods one
// identical chunk may have its drops forgiven; distinct chunks never are.)
class StreamLoss {
public:
    std::atomic<std::uint64_t> chunks{0};
    // A chunk the sink dropped (full channel).
    void dropped(Bytes chunk);
    // A chunk the sink queued while a drop may be outstanding.
    void queued_after_drop(const Bytes& chunk);
    bool drop_outstanding() const { return outstanding_.load(std::memory_order_acquire); }

private:
    std::mutex mu_;
    std::optional<Bytes> last_dropped_;  // under mu_
    std::atomic<bool> outstanding_{false};
};

class ResponseSink {
public:
    ResponseSink(rt::mpsc::Sender<StreamChunk> tx, std::shared_ptr<RpcServiceCounters> metrics,
                 std::shared_ptr<StreamLoss> loss = nullptr)
        : tx_(std::move(tx)), metrics_(std::move(metrics)), loss_(std::move(loss)) {}
    // Queues a chunk without waiting. False when the chunk was dropped: the
    // channel is full (counted in streaming_chunks_dropped_total and in the
    // call's loss) or the pump has finished.
    bool send(Bytes chunk) const;
    bool is_closed() const { return tx_.is_closed(); }

private:
    rt::mpsc::Sender<StreamChunk> tx_;
    std::shared_ptr<RpcServiceCounters> metrics_;
    std::shared_ptr<StreamLoss> loss_;
};

// The call's outcome once `lost` chunks were not sent: a normal end becomes
// an Internal failure naming the count; any other outcome stands.
mesh::CallOutcome outcome_after_loss(mesh::CallOutcome outcome, std::uint64_t lost);

// What a streaming handler sees of its call.
struct StreamCall {
    RpcRequest request;
    std::shared_ptr<RpcCallContext> context;
    ReplyAddress address;
    std::optional<TraceContext> trace;
    std::optional<std::uint64_t> deadline_in_ns;  // from admission; nullopt: none
};

struct StreamComplete {};
using StreamHandlerResult = std::variant<StreamComplete, HandlerErrorText, HandlerApplicationError, HandlerPanic>;

class StreamHandler {
public:
    virtual ~StreamHandler() = default;
    // An exception escaping the handler counts as a panic. The sink may be
    // kept, copied or dropped; the stream's chunks are what it queued.
    virtual rt::Task<StreamHandlerResult> call(StreamCall call, ResponseSink sink) = 0;
};

// The outcome a handler's result is stored as: StreamEnd, or Failed with
// the response status (an application code from 0x8000 up, else Internal)
// and body text. `panicked` tells the metrics.
struct StoredHandlerResult {
    mesh::CallOutcome outcome;
    bool panicked = false;
};
StoredHandlerResult handler_result_to_outcome(StreamHandlerResult result);

// The terminal response of an outcome.
inline RpcResponse stream_terminal_response(const mesh::CallOutcome& outcome) { return outcome_response(outcome); }

// Sends one chunk of a stream; false when it did not go out.
using ChunkSender = std::function<rt::Task<bool>(ReplyAddress, RpcResponse)>;

struct StreamServeContext {
    std::shared_ptr<StreamHandler> handler;
    ResponseSender send;
    ChunkSender send_chunk;  // may be empty: chunks go through `send`, unchecked
    std::shared_ptr<StreamCallTables> tables;
    std::shared_ptr<RpcServiceCounters> metrics;  // may be empty
    // How long a call waits for its handler after the pump ended on its own.
    std::chrono::nanoseconds pump_grace = std::chrono::seconds(1);
    // Where the calls, their handlers and pumps run; its stop ends a call
    // at once with the node-shutdown outcome.
    CallScope calls;
};

struct StreamCallInput {
    AdmittedStreamCall call;
    CallKey key;
    ReplyAddress address;
    // Only from starters that supply them: the admitted record (finished
    // with kind 1 when the call ends; outside outcomes are reported to it),
    // a completion slot to watch, and a handler-done signal the pump drains
    // on instead of waiting for the channel to close.
    std::shared_ptr<mesh::RpcServerState> state;
    mesh::CallRecordGuard guard;
    std::shared_ptr<mesh::CompletionSlot> watch;
    std::shared_ptr<rt::CancellationToken> handler_done;
};

rt::Task<void> run_server_stream_call(std::shared_ptr<StreamServeContext> serve, StreamCallInput input);

// The pump on its own (the call task spawns it).
struct StreamPumpInput {
    ResponseSender send;
    ChunkSender send_chunk;  // may be empty: `send` is used
    ReplyAddress address;
    std::shared_ptr<rt::CancellationToken> handler_done;  // may be empty
    std::shared_ptr<rt::Semaphore> window;                // may be empty
    std::shared_ptr<RpcServiceCounters> metrics;          // may be empty
    std::shared_ptr<StreamCallSlot> slot;
    std::shared_ptr<StreamLoss> loss;  // may be empty
};
rt::Task<void> pump_stream_responses(StreamPumpInput input, rt::mpsc::Receiver<StreamChunk> rx);

}  // namespace zor::rpc
