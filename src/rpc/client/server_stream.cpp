#include "rpc/client/server_stream.h"

// g++ 12 reports Asio's coroutine frame allocator as a mismatched new/delete
// pair when a coroutine is inlined into its caller; the pair is Asio's own.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "base/duration.h"
#include "mesh/cancel_table.h"
#include "rpc/client/client_state.h"
#include "rpc/client/stream_parts.h"
#include "rpc/server/responses.h"

#include <limits>

namespace zor::rpc {

struct RpcResponseStream::Impl {
    std::shared_ptr<RpcClientState> state;
    std::shared_ptr<const ServiceChannels> channels;
    std::uint64_t target = 0;
    std::uint64_t call_id = 0;
    StreamReader reader;
    rt::ScopedTask<void> cancel_watch;
};

RpcCallError rpc_error_from_terminal(RpcResponse&& response, std::uint64_t elapsed_ms) {
    switch (response.status.kind()) {
        case RpcStatus::Kind::DeadlineExceeded: return RpcCallError::timeout(elapsed_ms);
        case RpcStatus::Kind::Cancelled:
            // A caller that cancels reads its own local-cancel reply: the
            // server's cancel text reaching the reader means the server
            // ended the call itself.
            if (!is_local_cancel_reply(response) && is_cancel_observed_text(response.body.view()))
                return RpcCallError::server_shut_down();
            return RpcCallError::cancelled();
        default: return server_error_from(std::move(response));
    }
}

RpcResponseStream& RpcResponseStream::operator=(RpcResponseStream&& o) noexcept {
    if (this != &o) {
        release();
        impl_ = std::move(o.impl_);
    }
    return *this;
}

RpcResponseStream::~RpcResponseStream() { release(); }

void RpcResponseStream::release() {
    auto impl = std::move(impl_);
    if (!impl) return;
    impl->cancel_watch.abort();
    impl->state->pending().cancel_locally(impl->call_id);
    // Every server-streaming call tells the server once, also after its end.
    impl->state->send_call_cancel(impl->target, *impl->channels, impl->call_id);
    impl->reader.span->report();
}

std::uint64_t RpcResponseStream::call_id() const { return impl_ ? impl_->call_id : 0; }

void RpcResponseStream::grant(std::uint32_t count) const {
    if (!impl_ || count == 0 || !impl_->reader.window) return;
    impl_->state->send_request_grant(impl_->target, *impl_->channels, impl_->call_id, count);
}

rt::Task<Result<std::optional<Bytes>, RpcCallError>> RpcResponseStream::next() {
    StreamReader* reader = impl_ ? &impl_->reader : nullptr;
    return read_stream(impl_, reader);
}

rt::Task<Result<RpcResponseStream, RpcCallError>> call_server_stream(std::shared_ptr<RpcClientState> state,
                                                                     std::shared_ptr<CallNodeOps> ops,
                                                                     std::uint64_t target, std::string service,
                                                                     Bytes request_body, RpcCallOptions options) {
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
    auto [tx, rx] = call_channel<RpcStreamItem>();
    state->pending().insert(call_id, PendingCall{target, ServerStreamPending{std::move(tx)}});

    RpcRequest req;
    req.service = service;
    req.body = std::move(request_body);
    req.flags = FLAG_RPC_STREAMING_RESPONSE;
    if (options.trace) {
        req.headers = trace_context_headers(*options.trace);
        req.flags |= FLAG_RPC_TRACE_CONTEXT;
    }
    if (options.stream_window_initial)
        req.headers.push_back({std::string(kStreamWindowHeader), std::to_string(*options.stream_window_initial)});
    req.headers.insert(req.headers.end(), options.request_headers.begin(), options.request_headers.end());
    req.deadline_ns = options.deadline ? deadline_to_unix_ns(*options.deadline) : 0;
    if (const auto& intent = options.org_intent) {
        auto ok = check_pinned_provider(ops->pinned_entity(target), target, *intent);
        if (ok) ok = finalize_org_admission(call_id, *intent, req, CallShape::ServerStream, ops->handshake_hash(target),
                                            wall_nanos());
        if (!ok) {
            state->pending().cancel_locally(call_id);
            co_return Err(std::move(ok.error()));
        }
    }
    auto frame = build_request_frame(state->origin(), call_id, (*channels)->request.channel_hash(), req);
    if (!frame) {
        state->pending().cancel_locally(call_id);
        co_return Err(RpcCallError::codec(CodecDirection::Encode, frame.error().display()));
    }
    const auto frame_len = static_cast<std::uint32_t>(frame->size());
    {
        auto sent = co_await ops->publish_to_subscriber(target, (*channels)->request.channel_hash(),
                                                        (*channels)->request_stream_id(), std::move(*frame));
        if (!sent) {
            state->pending().cancel_locally(call_id);
            co_return Err(RpcCallError::transport_error(std::move(sent.error())));
        }
    }

    auto impl = std::make_shared<RpcResponseStream::Impl>();
    impl->state = state;
    impl->channels = *channels;
    impl->target = target;
    impl->call_id = call_id;
    impl->reader.replies = std::move(rx);
    impl->reader.window = options.stream_window_initial;
    impl->reader.deadline = options.deadline;
    impl->reader.span = std::make_shared<CallSpan>(state->events(), service, target);
    impl->reader.span->set_request_bytes(frame_len);
    impl->reader.send_grant = [state, channels = *channels, target, call_id](std::uint32_t n) {
        state->send_request_grant(target, *channels, call_id, n);
    };
    impl->cancel_watch = start_cancel_watch(state, options.cancel_token, call_id);
    if (ops->target_failed(target)) state->pending().fail_target(target);
    co_return RpcResponseStream(std::move(impl));
}

}  // namespace zor::rpc
