#include "rpc/client/duplex.h"

// g++ 12 reports Asio's coroutine frame allocator as a mismatched new/delete
// pair when a coroutine is inlined into its caller; the pair is Asio's own.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "rpc/client/client_state.h"
#include "rpc/client/stream_parts.h"

namespace zor::rpc {

struct DuplexCallState : UploadState {
    StreamReader reader;
    std::atomic<bool> terminal_seen{false};

    DuplexCallState() = default;
    DuplexCallState(const DuplexCallState&) = delete;
    DuplexCallState& operator=(const DuplexCallState&) = delete;
    // The registration's release, run when the last half lets go.
    ~DuplexCallState() {
        credit_pump.abort();
        cancel_watch.abort();
        state->pending().cancel_locally(call_id);
        span->report();
        if (phase.load() != kUploadOpened && !terminal_seen.load()) state->send_call_cancel(target, *channels, call_id);
    }
};

rt::Task<Result<void, RpcCallError>> RpcRequestSink::send(Bytes body) {
    return upload_send(s_, std::move(body), "send() called after finish_sending()");
}

rt::Task<Result<void, RpcCallError>> RpcRequestSink::finish_sending() {
    return upload_close(s_, "finish_sending() called twice");
}

rt::Task<Result<std::optional<Bytes>, RpcCallError>> RpcReplyReceiver::recv() {
    StreamReader* reader = s_ ? &s_->reader : nullptr;
    return read_stream(s_, reader);
}

rt::Task<Result<RpcDuplexCall, RpcCallError>> call_duplex(std::shared_ptr<RpcClientState> state,
                                                          std::shared_ptr<CallNodeOps> ops, std::uint64_t target,
                                                          std::string service, RpcCallOptions options) {
    if (const auto& intent = options.org_intent) {
        if (auto ok = check_pinned_provider(ops->pinned_entity(target), target, *intent); !ok)
            co_return Err(std::move(ok.error()));
        if (auto ok = check_intent_for_service(*intent, service); !ok) co_return Err(std::move(ok.error()));
    }
    if (options.request_window_initial && *options.request_window_initial == 0)
        co_return Err(RpcCallError::codec(CodecDirection::Encode,
                                          "request_window_initial must be None or >= 1; Some(0) deadlocks send"));
    if (options.stream_window_initial && *options.stream_window_initial == 0)
        co_return Err(RpcCallError::codec(CodecDirection::Encode,
                                          "stream_window_initial must be None or >= 1; Some(0) deadlocks the "
                                          "response pump"));
    auto channels = state->channels().resolve(target, service);
    if (!channels) co_return Err(std::move(channels.error()));
    {
        auto sub = co_await ensure_reply_subscription(state->subscriptions(), state->claims(), ops, target, service,
                                                      (*channels)->reply, options.deadline);
        if (!sub) co_return Err(std::move(sub.error()));
    }
    const std::uint64_t call_id = next_call_id();
    auto [rtx, rrx] = call_channel<RpcStreamItem>();
    auto [gtx, grx] = call_channel<std::uint32_t>();
    state->pending().insert(call_id, PendingCall{target, DuplexPending{std::move(rtx), std::move(gtx)}});

    auto d = std::make_shared<DuplexCallState>();
    d->state = state;
    d->ops = ops;
    d->channels = *channels;
    d->service = service;
    d->shape = CallShape::Duplex;
    d->flags = FLAG_RPC_CLIENT_STREAMING_REQUEST | FLAG_RPC_STREAMING_RESPONSE;
    if (options.trace) {
        d->headers = trace_context_headers(*options.trace);
        d->flags |= FLAG_RPC_TRACE_CONTEXT;
    }
    if (options.request_window_initial)
        d->headers.push_back({std::string(kRequestWindowHeader), std::to_string(*options.request_window_initial)});
    if (options.stream_window_initial)
        d->headers.push_back({std::string(kStreamWindowHeader), std::to_string(*options.stream_window_initial)});
    d->headers.insert(d->headers.end(), options.request_headers.begin(), options.request_headers.end());
    d->deadline_ns = options.deadline ? deadline_to_unix_ns(*options.deadline) : 0;
    d->org_intent = options.org_intent;
    d->target = target;
    d->call_id = call_id;
    d->span = std::make_shared<CallSpan>(state->events(), service, target);
    d->reader.replies = std::move(rrx);
    d->reader.span = d->span;
    d->reader.terminal_seen = &d->terminal_seen;
    d->reader.deadline = options.deadline;
    // Response credit: one grant per half window taken, as server streams do;
    // without it a windowed duplex call stalls after its first window.
    d->reader.window = options.stream_window_initial;
    d->reader.send_grant = [state, channels = *channels, target, call_id](std::uint32_t n) {
        state->send_request_grant(target, *channels, call_id, n);
    };
    if (options.request_window_initial) {
        d->credits = std::make_shared<rt::Semaphore>(*options.request_window_initial);
        d->credit_pump = start_credit_pump(std::move(grx), d->credits);
    }
    d->cancel_watch = start_cancel_watch(state, options.cancel_token, call_id);
    if (ops->target_failed(target)) state->pending().fail_target(target);
    co_return RpcDuplexCall{RpcRequestSink(d), RpcReplyReceiver(d)};
}

}  // namespace zor::rpc
