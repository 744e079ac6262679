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
#include "rt/join.h"
#include "rt/select.h"
#include "rt/sync.h"

namespace zor::rpc {

namespace {
using Clock = std::chrono::steady_clock;
constexpr std::size_t kMaxUploadCredits = 1'000'000;

enum Phase : std::uint8_t { kOpened = 0, kRequestSent = 1, kFinished = 2, kTerminal = 3 };

// Turns the server's UPLOAD_GRANTs into credits, never lifting the
// available credits past 1,000,000. Ends with the call's grant channel.
rt::Task<void> request_credit_pump(CallChannelReceiver<std::uint32_t> grants, std::shared_ptr<rt::Semaphore> credits) {
    for (;;) {
        auto g = co_await grants.recv();
        if (!g || !*g) co_return;
        const std::size_t available = credits->available_permits();
        if (available >= kMaxUploadCredits) continue;
        credits->add_permits(std::min<std::size_t>(**g, kMaxUploadCredits - available));
    }
}

rt::Task<void> watch_call_cancel(std::shared_ptr<RpcClientState> state, mesh::CancelWaiter waiter,
                                 std::uint64_t call_id) {
    co_await waiter.cancelled();
    state->pending().cancel_locally(call_id);
}
}  // namespace

struct RpcClientStreamCall::Impl {
    std::shared_ptr<RpcClientState> state;
    std::shared_ptr<CallNodeOps> ops;
    std::shared_ptr<const ServiceChannels> channels;
    std::string service;
    RpcHeaders headers;  // sent once, with the REQUEST
    std::uint16_t flags = 0;
    std::uint64_t deadline_ns = 0;
    std::shared_ptr<const OrgProofIntent> org_intent;
    std::uint64_t target = 0;
    std::uint64_t call_id = 0;
    std::shared_ptr<rt::Semaphore> credits;
    rt::ScopedTask<void> credit_pump;
    rt::ScopedTask<void> cancel_watch;
    CompletionReceiver terminal;
    std::shared_ptr<CallSpan> span;
    Phase phase = kOpened;
    bool busy = false;  // a send or finish is running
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

// Publishes the frame that carries `body`: the REQUEST while nothing was
// published, a chunk afterwards; `end` marks the upload's last frame.
rt::Task<Result<void, RpcCallError>> publish_upload(std::shared_ptr<RpcClientStreamCall::Impl> c, Bytes body,
                                                    bool end) {
    const std::uint64_t hash = c->channels->request.channel_hash();
    Bytes frame;
    if (c->phase == kOpened) {
        RpcRequest req;
        req.service = c->service;
        req.headers = c->headers;
        req.body = std::move(body);
        req.deadline_ns = c->deadline_ns;
        req.flags = static_cast<std::uint16_t>(c->flags | (end ? FLAG_RPC_REQUEST_END : 0));
        if (c->org_intent) {
            auto ok = finalize_org_admission(c->call_id, *c->org_intent, req, CallShape::ClientStream,
                                             c->ops->handshake_hash(c->target), wall_nanos());
            if (!ok) co_return Err(std::move(ok.error()));
        }
        auto built = build_request_frame(c->state->origin(), c->call_id, hash, req);
        if (!built) co_return Err(RpcCallError::codec(CodecDirection::Encode, built.error().display()));
        frame = std::move(*built);
    } else {
        frame = build_request_chunk_frame(c->state->origin(), c->call_id, hash, end ? FLAG_RPC_REQUEST_END : 0, body);
    }
    auto sent = co_await c->ops->publish_to_subscriber(c->target, hash, c->channels->request_stream_id(),
                                                       std::move(frame));
    if (!sent) co_return Err(RpcCallError::transport_error(std::move(sent.error())));
    if (c->phase == kOpened) {
        c->headers.clear();  // sent once
        c->phase = kRequestSent;
    }
    co_return Result<void, RpcCallError>{};
}

rt::Task<Result<void, RpcCallError>> send_body(std::shared_ptr<RpcClientStreamCall::Impl> c, Bytes body) {
    if (!c || c->phase >= kFinished)
        co_return Err(RpcCallError::codec(CodecDirection::Encode, "send() called after finish()"));
    std::optional<rt::SemaphorePermit> credit;
    if (c->credits) {
        auto p = co_await c->credits->acquire(1);
        if (!p)
            co_return Err(RpcCallError::transport_error(bus::AdapterError::connection("credit semaphore closed")));
        credit.emplace(std::move(*p));
    }
    c->span->add_request_bytes(static_cast<std::uint32_t>(body.size()));
    auto r = co_await publish_upload(c, std::move(body), false);
    // A frame that left consumes its credit for good (an UPLOAD_GRANT brings
    // it back); one that did not gives it back on the way out.
    if (r && credit) credit->forget();
    co_return r;
}

rt::Task<Result<ClientStreamReply, RpcCallError>> finish_upload(std::shared_ptr<RpcClientStreamCall::Impl> c) {
    if (!c || c->phase >= kFinished)
        co_return Err(RpcCallError::codec(CodecDirection::Encode, "finish() called twice"));
    if (auto r = co_await publish_upload(c, Bytes(), true); !r) co_return Err(std::move(r.error()));
    c->phase = kFinished;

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
    if (!is_local_cancel_reply(r)) c->phase = kTerminal;
    c->span->add_response_bytes(static_cast<std::uint32_t>(r.body.size()));
    if (r.status.wire() != 0) {
        RpcCallError err = rpc_error_from_terminal(
            std::move(r), static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()));
        if (err.kind == RpcCallError::Kind::Timeout) c->span->set_timeout();
        else if (err.kind != RpcCallError::Kind::Cancelled) c->span->record_error(err.display());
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
    if (c->phase != kTerminal) {
        c->state->pending().cancel_locally(c->call_id);
        if (c->phase != kOpened) c->state->send_call_cancel(c->target, *c->channels, c->call_id);
    }
}

rt::Task<Result<void, RpcCallError>> RpcClientStreamCall::send(Bytes body) { return send_body(impl_, std::move(body)); }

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
                                                      (*channels)->reply);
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
        c->credit_pump = rt::ScopedTask<void>(rt::spawn(request_credit_pump(std::move(grx), c->credits)));
    }
    if (options.cancel_token != 0)
        c->cancel_watch = rt::ScopedTask<void>(
            rt::spawn(watch_call_cancel(state, state->cancels().acquire(options.cancel_token), call_id)));
    co_return RpcClientStreamCall(std::move(c));
}

}  // namespace zor::rpc
