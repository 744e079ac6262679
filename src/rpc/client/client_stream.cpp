#include "rpc/client/client_stream.h"

// g++ 12 reports Asio's coroutine frame allocator as a mismatched new/delete
// pair when a coroutine is inlined into its caller; the pair is Asio's own.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "base/duration.h"
#include "base/endian.h"
#include "mesh/cancel_table.h"
#include "rpc/client/client_state.h"
#include "rpc/client/server_stream.h"
#include "rpc/wire/frame.h"
#include "rpc/client/stream_parts.h"
#include "rt/select.h"
#include "rt/sync.h"

namespace zor::rpc {

namespace {
using Clock = std::chrono::steady_clock;
}  // namespace

struct RpcClientStreamCall::Impl : UploadState {
    CompletionReceiver terminal;
};

Bytes build_request_chunk_frame(std::uint64_t origin, std::uint64_t call_id, std::uint64_t request_channel_hash,
                                std::uint16_t flags, const Bytes& body) {
    BytesMut out(kRpcFrameHeaderLen + 15 + body.size());
    out.resize(kRpcFrameHeaderLen + 15);
    RpcFrameHeader h;
    h.kind = static_cast<std::uint8_t>(RpcFrameKind::RequestChunk);
    h.origin = origin;
    h.call_id = call_id;
    h.channel_hash = request_channel_hash;
    write_rpc_frame_header(out.data(), h);
    std::uint8_t* p = out.data() + kRpcFrameHeaderLen;
    store_le(p, call_id);
    store_le(p + 8, flags);
    p[10] = 0;  // an empty header list
    store_le(p + 11, static_cast<std::uint32_t>(body.size()));
    out.append(std::span<const std::uint8_t>(body.data(), body.size()));
    return out.freeze();
}

namespace {

rt::Task<Result<ClientStreamReply, RpcCallError>> finish_upload(std::shared_ptr<RpcClientStreamCall::Impl> c) {
    if (!c) co_return Err(RpcCallError::codec(CodecDirection::Encode, "finish() called twice"));
    if (auto r = co_await upload_close(c, "finish() called twice"); !r) co_return Err(std::move(r.error()));

    // The terminal response, checked before the deadline.
    std::optional<Clock::time_point> deadline;
    if (c->deadline_ns != 0) {
        const std::uint64_t wall = wall_nanos();
        const std::uint64_t left = c->deadline_ns > wall ? c->deadline_ns - wall : 0;
        deadline = Clock::now() + std::chrono::nanoseconds(std::min<std::uint64_t>(left, 100ull * 365 * 86400 * 1'000'000'000ull));
    }
    std::optional<std::optional<RpcResponse>> got;
    if (deadline) {
        auto w = co_await rt::select<rt::Order::Biased>(rt::on_recv(c->terminal), rt::on_sleep_until(*deadline));
        if (w.index() == 0) got = std::move(std::get<0>(w));
    } else {
        got = co_await c->terminal.recv();
    }
    const auto elapsed = Clock::now() - c->span->opened();
    if (!got) {
        c->span->set_timeout();
        co_return Err(RpcCallError::timeout(
            static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count())));
    }
    if (!*got) {
        RpcCallError err =
            RpcCallError::transport_error(bus::AdapterError::connection("terminal sender dropped before response arrived"));
        c->span->record_error(err.display());
        co_return Err(std::move(err));
    }
    RpcResponse r = std::move(**got);
    if (!is_local_cancel_reply(r)) c->phase.store(kUploadTerminal);
    c->span->add_response_bytes(static_cast<std::uint32_t>(r.body.size()));
    if (r.status.wire() != 0) {
        RpcCallError err = rpc_error_from_terminal(
            std::move(r), static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()));
        if (err.kind == RpcCallError::Kind::Timeout) c->span->set_timeout();
        else if (err.kind != RpcCallError::Kind::Cancelled || err.by_server) c->span->record_error(err.display());
        co_return Err(std::move(err));
    }
    c->span->set_ok();
    co_return ClientStreamReply{std::move(r.headers), std::move(r.body),
                                static_cast<std::uint64_t>(std::max<std::int64_t>(
                                    0, std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count()))};
}

}  // namespace

RpcClientStreamCall& RpcClientStreamCall::operator=(RpcClientStreamCall&& o) noexcept {
    if (this != &o) {
        release();
        impl_ = std::move(o.impl_);
    }
    return *this;
}

RpcClientStreamCall::~RpcClientStreamCall() { release(); }

void RpcClientStreamCall::release() {
    auto c = std::move(impl_);
    if (!c) return;
    c->credit_pump.abort();
    c->cancel_watch.abort();
    c->span->report();
    const std::uint8_t phase = c->phase.load();
    if (phase != kUploadTerminal) {
        c->state->pending().cancel_locally(c->call_id);
        if (phase != kUploadOpened) c->state->send_call_cancel(c->target, *c->channels, c->call_id);
    }
}

rt::Task<Result<void, RpcCallError>> RpcClientStreamCall::send(Bytes body) {
    return upload_send(impl_, std::move(body), "send() called after finish()");
}

rt::Task<Result<ClientStreamReply, RpcCallError>> RpcClientStreamCall::finish() {
    // The call is released when the returned task ends, whatever its result.
    struct Releaser {
        RpcClientStreamCall call;
    };
    auto holder = std::make_shared<Releaser>(Releaser{RpcClientStreamCall(std::move(impl_))});
    return [](std::shared_ptr<Releaser> h) -> rt::Task<Result<ClientStreamReply, RpcCallError>> {
        auto r = co_await finish_upload(h->call.impl_);
        h->call.release();
        co_return r;
    }(std::move(holder));
}

rt::Task<Result<RpcClientStreamCall, RpcCallError>> call_client_stream(std::shared_ptr<RpcClientState> state,
                                                                       std::shared_ptr<CallNodeOps> ops,
                                                                       std::uint64_t target, std::string service,
                                                                       RpcCallOptions options) {
    if (const auto& intent = options.org_intent) {
        if (auto ok = check_pinned_provider(ops->pinned_entity(target), target, *intent); !ok)
            co_return Err(std::move(ok.error()));
        if (auto ok = check_intent_for_service(*intent, service); !ok) co_return Err(std::move(ok.error()));
    }
    if (options.request_window_initial && *options.request_window_initial == 0)
        co_return Err(RpcCallError::codec(CodecDirection::Encode,
                                          "request_window_initial must be None or >= 1; Some(0) deadlocks send"));
    auto channels = state->channels().resolve(target, service);
    if (!channels) co_return Err(std::move(channels.error()));
    {
        auto sub = co_await ensure_reply_subscription(state->subscriptions(), state->claims(), ops, target, service,
                                                      (*channels)->reply, options.deadline);
        if (!sub) co_return Err(std::move(sub.error()));
    }
    const std::uint64_t call_id = next_call_id();
    auto [gtx, grx] = call_channel<std::uint32_t>();
    auto [ttx, trx] = rt::mpsc::unbounded<RpcResponse>();
    state->pending().insert(call_id, PendingCall{target, ClientStreamPending{std::move(gtx), std::move(ttx)}});

    auto c = std::make_shared<RpcClientStreamCall::Impl>();
    c->state = state;
    c->ops = ops;
    c->channels = *channels;
    c->service = service;
    c->flags = FLAG_RPC_CLIENT_STREAMING_REQUEST;
    c->shape = CallShape::ClientStream;
    if (options.trace) {
        c->headers = trace_context_headers(*options.trace);
        c->flags |= FLAG_RPC_TRACE_CONTEXT;
    }
    if (options.request_window_initial)
        c->headers.push_back({std::string(kRequestWindowHeader), std::to_string(*options.request_window_initial)});
    c->headers.insert(c->headers.end(), options.request_headers.begin(), options.request_headers.end());
    c->deadline_ns = options.deadline ? deadline_to_unix_ns(*options.deadline) : 0;
    c->org_intent = options.org_intent;
    c->target = target;
    c->call_id = call_id;
    c->terminal = std::move(trx);
    c->span = std::make_shared<CallSpan>(state->events(), service, target);
    if (options.request_window_initial) {
        c->credits = std::make_shared<rt::Semaphore>(*options.request_window_initial);
        c->credit_pump = start_credit_pump(std::move(grx), c->credits);
    }
    c->cancel_watch = start_cancel_watch(state, options.cancel_token, call_id);
    if (ops->target_failed(target)) state->pending().fail_target(target);
    co_return RpcClientStreamCall(std::move(c));
}

}  // namespace zor::rpc
