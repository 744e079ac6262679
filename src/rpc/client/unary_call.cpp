#include "rpc/client/unary_call.h"

// g++ 12 reports Asio's coroutine frame allocator as a mismatched new/delete
// pair when a coroutine is inlined into its caller; the pair is Asio's own.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "base/duration.h"
#include "mesh/cancel_table.h"
#include "rpc/client/client_state.h"
#include "rpc/serve/metrics.h"
#include "rpc/wire/frame.h"
#include "rt/select.h"
#include "rt/time.h"

#include <algorithm>
#include <limits>

namespace zor::rpc {

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kSessionWatch = std::chrono::milliseconds(100);

enum class MetricOutcome : std::uint8_t { Ok = 0, NoRoute = 1, Timeout = 2, Server = 3, Transport = 4, Unset = 255 };

// Counts the call in its service's record when released, unless its outcome
// was never set (then only in_flight goes back down).
class CallMetricsGuard {
public:
    explicit CallMetricsGuard(std::shared_ptr<RpcServiceCounters> c) : c_(std::move(c)), start_(Clock::now()) {
        c_->in_flight.fetch_add(1, std::memory_order_relaxed);
    }
    CallMetricsGuard(const CallMetricsGuard&) = delete;
    CallMetricsGuard& operator=(const CallMetricsGuard&) = delete;
    ~CallMetricsGuard() {
        c_->in_flight.fetch_sub(1, std::memory_order_relaxed);
        if (outcome_ == MetricOutcome::Unset) return;
        const auto ns = static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start_).count());
        c_->calls_total.fetch_add(1, std::memory_order_relaxed);
        c_->latency_sum_ns.fetch_add(ns, std::memory_order_relaxed);
        c_->latency_count.fetch_add(1, std::memory_order_relaxed);
        c_->latency_buckets[latency_bucket(ns)].fetch_add(1, std::memory_order_relaxed);
        switch (outcome_) {
            case MetricOutcome::NoRoute: c_->errors_no_route.fetch_add(1, std::memory_order_relaxed); break;
            case MetricOutcome::Timeout: c_->errors_timeout.fetch_add(1, std::memory_order_relaxed); break;
            case MetricOutcome::Server: c_->errors_server.fetch_add(1, std::memory_order_relaxed); break;
            case MetricOutcome::Transport: c_->errors_transport.fetch_add(1, std::memory_order_relaxed); break;
            default: break;
        }
    }
    void set(MetricOutcome o) { outcome_ = o; }

private:
    std::shared_ptr<RpcServiceCounters> c_;
    Clock::time_point start_;
    MetricOutcome outcome_ = MetricOutcome::Unset;
};

std::uint32_t clamp32(std::uint64_t v) {
    return v > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                         : static_cast<std::uint32_t>(v);
}

std::uint64_t ms_since(Clock::time_point t) {
    const auto now = Clock::now();
    if (now < t) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - t).count());
}

}  // namespace

RpcCallError publish_failure(std::uint64_t target, bus::AdapterError e) {
    if (e.kind == bus::AdapterError::Kind::Connection &&
        (e.message.find("no session for subscriber") != std::string::npos ||
         e.message.find("no session to publisher") != std::string::npos))
        return RpcCallError::no_route(target, e.display());
    return RpcCallError::transport_error(std::move(e));
}

namespace {

// What ended the wait.
enum class WaitEnd : std::uint8_t { Cancelled, Reply, SenderGone, Deadline };

}  // namespace

Result<Bytes, RpcWireError> build_request_frame(std::uint64_t origin, std::uint64_t call_id,
                                                std::uint64_t request_channel_hash, const RpcRequest& request) {
    BytesMut out(kRpcFrameHeaderLen + request.encoded_len());
    out.resize(kRpcFrameHeaderLen);
    RpcFrameHeader h;
    h.kind = static_cast<std::uint8_t>(RpcFrameKind::Request);
    h.origin = origin;
    h.call_id = call_id;
    h.channel_hash = request_channel_hash;
    write_rpc_frame_header(out.data(), h);
    if (auto r = RpcRequest::encode(request, out); !r) return Err(r.error());
    return out.freeze();
}

RpcRequest build_unary_request(std::string service, Bytes body, const RpcCallOptions& options) {
    RpcRequest req;
    req.service = std::move(service);
    req.body = std::move(body);
    req.flags = FLAG_RPC_ACCEPTS_FRAGMENTS;
    if (options.trace) {
        req.headers = trace_context_headers(*options.trace);
        req.flags |= FLAG_RPC_TRACE_CONTEXT;
    }
    req.headers.insert(req.headers.end(), options.request_headers.begin(), options.request_headers.end());
    req.deadline_ns = options.deadline ? deadline_to_unix_ns(*options.deadline) : 0;
    return req;
}

rt::Task<Result<RpcResponse, RpcCallError>> dispatch_call(std::shared_ptr<RpcClientState> state,
                                                          std::shared_ptr<CallNodeOps> ops, std::uint64_t target,
                                                          std::string service, Bytes body, RpcCallOptions options) {
    using Out = Result<RpcResponse, RpcCallError>;
    const auto t0 = Clock::now();
    auto channels = state->channels().resolve(target, service);
    if (!channels) co_return Err(std::move(channels.error()));
    const std::uint64_t call_id = next_call_id();
    const auto request_bytes = clamp32(body.size());
    RpcRequest request = build_unary_request(service, std::move(body), options);
    if (const auto& intent = options.org_intent) {
        if (auto ok = check_pinned_provider(ops->pinned_entity(target), target, *intent); !ok)
            co_return Err(std::move(ok.error()));
        if (auto ok = finalize_org_admission(call_id, *intent, request, CallShape::Unary, std::nullopt, wall_nanos());
            !ok)
            co_return Err(std::move(ok.error()));
    }

    const auto events = state->events();
    auto event = [&](CallEventStatus status, std::uint32_t response_bytes) {
        events->record(target, service, clamp32(ms_since(t0)), std::move(status), request_bytes, response_bytes);
    };

    CallMetricsGuard metrics(state->metrics()->service(service));
    {
        auto sub = co_await ensure_reply_subscription(state->subscriptions(), state->claims(), ops, target, service,
                                                      (*channels)->reply, options.deadline);
        if (!sub) {
            if (sub.error().kind == RpcCallError::Kind::Timeout) {
                // The deadline passed while another call's subscribe of the
                // pair was still in progress.
                metrics.set(MetricOutcome::Timeout);
                event(CallEventStatus::timeout(), 0);
            } else {
                metrics.set(MetricOutcome::NoRoute);
                event(CallEventStatus::error(sub.error().display()), 0);
            }
            co_return Err(std::move(sub.error()));
        }
    }
    const auto session = ops->current_session(target);
    if (!session) co_return Err(RpcCallError::no_route(target, "RPC target session retired before dispatch"));

    CompletionReceiver reply = state->pending().register_unary(call_id, target, *session);
    CallCancelGuard guard(state, *channels, target, call_id);

    auto frame = build_request_frame(state->origin(), call_id, (*channels)->request.channel_hash(), request);
    if (!frame) {
        // A request beyond the wire bounds would go out cut and corrupt:
        // refused before anything is sent.
        guard.mark_completed();
        co_return Err(RpcCallError::codec(CodecDirection::Encode, frame.error().display()));
    }
    const auto t2 = Clock::now();
    {
        auto publishing = ops->publish_to_subscriber(target, (*channels)->request.channel_hash(),
                                                     (*channels)->request_stream_id(), std::move(*frame));
        Result<void, bus::AdapterError> sent{};
        if (options.deadline) {
            // The send may wait for stream credit: never past the deadline.
            const auto left = std::max(std::chrono::nanoseconds(0), *options.deadline - Clock::now());
            auto bounded = co_await rt::timeout(std::chrono::duration_cast<std::chrono::nanoseconds>(left),
                                                std::move(publishing));
            if (!bounded) {
                guard.mark_completed();  // nothing went out: no CANCEL to send
                metrics.set(MetricOutcome::Timeout);
                event(CallEventStatus::timeout(), 0);
                co_return Err(RpcCallError::timeout(ms_since(t2)));
            }
            sent = std::move(*bounded);
        } else {
            sent = co_await std::move(publishing);
        }
        if (!sent) {
            guard.mark_completed();
            RpcCallError err = publish_failure(target, std::move(sent.error()));
            metrics.set(err.kind == RpcCallError::Kind::NoRoute ? MetricOutcome::NoRoute : MetricOutcome::Transport);
            event(CallEventStatus::error(err.display()), 0);
            co_return Err(std::move(err));
        }
    }

    // A target declared failed before the call registered: the call ends
    // as the calls pending at the declaration did.
    if (ops->target_failed(target)) state->pending().fail_target(target);

    // The wait: cancel, then reply, then deadline, on every wake-up.
    WaitEnd end = WaitEnd::SenderGone;
    std::optional<RpcResponse> response;
    {
        mesh::CancelWaiter cancel = state->cancels().acquire(options.cancel_token);
        // Without a token nothing can cancel the call: its wait races only
        // the reply and the clock (a branch less to set up and tear down).
        const bool cancellable = options.cancel_token != 0;
        for (;;) {
            const auto tick = Clock::now() + kSessionWatch;
            const auto deadline = options.deadline.value_or(tick);
            const bool deadline_first = options.deadline && deadline <= tick;
            const auto wake_at = deadline_first ? deadline : tick;
            // 0: cancelled, 1: the reply or its slot's end, 2: the clock.
            std::size_t index = 2;
            std::optional<std::optional<RpcResponse>> item;
            if (cancellable) {
                auto got = co_await rt::select<rt::Order::Biased>(rt::on_cancelled(cancel.token()), rt::on_recv(reply),
                                                                  rt::on_sleep_until(wake_at));
                index = got.index();
                if (index == 1) item.emplace(std::move(std::get<1>(got)));
            } else {
                auto got = co_await rt::select<rt::Order::Biased>(rt::on_recv(reply), rt::on_sleep_until(wake_at));
                index = got.index() + 1;
                if (index == 1) item.emplace(std::move(std::get<0>(got)));
            }
            if (index == 0) {
                end = WaitEnd::Cancelled;
                break;
            }
            if (index == 1) {
                if (*item) {
                    response = std::move(**item);
                    end = WaitEnd::Reply;
                } else {
                    end = WaitEnd::SenderGone;
                }
                break;
            }
            if (deadline_first) {
                end = WaitEnd::Deadline;
                break;
            }
            // The session watch: a call whose target went away ends now.
            if (ops->is_shut_down() || ops->current_session(target) != session) state->pending().remove(call_id);
        }
    }

    switch (end) {
        case WaitEnd::Cancelled:
            metrics.set(MetricOutcome::Transport);
            event(CallEventStatus::canceled(), 0);
            co_return Err(RpcCallError::cancelled());
        case WaitEnd::Deadline: {
            metrics.set(MetricOutcome::Timeout);
            event(CallEventStatus::timeout(), 0);
            co_return Err(RpcCallError::timeout(ms_since(t2)));
        }
        case WaitEnd::SenderGone: {
            guard.mark_completed();
            RpcCallError err = RpcCallError::transport_error(bus::AdapterError::connection(std::string(kPendingSenderDropped)));
            metrics.set(MetricOutcome::Transport);
            event(CallEventStatus::error(err.display()), 0);
            co_return Err(std::move(err));
        }
        case WaitEnd::Reply: break;
    }
    guard.mark_completed();
    const auto response_bytes = clamp32(response->body.size());
    if (response->status.wire() == 0) {
        metrics.set(MetricOutcome::Ok);
        event(CallEventStatus::ok(), response_bytes);
        co_return Out(std::move(*response));
    }
    metrics.set(MetricOutcome::Server);
    event(CallEventStatus::error(render_rpc_body(response->body)), response_bytes);
    if (response->status.kind() == RpcStatus::Kind::CapabilityDenied)
        co_return Err(RpcCallError::capability_denied(target, service));
    co_return Err(server_error_from(std::move(*response)));
}

}  // namespace zor::rpc
