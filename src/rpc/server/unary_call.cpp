#include "rpc/server/unary_call.h"

// g++ 12 reports Asio's coroutine frame allocator as a mismatched new/delete
// pair in the call task (a known false positive: both sides are
// awaitable_frame_base's own operators).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "base/endian.h"
#include "rpc/wire/frame.h"
#include "rt/join.h"
#include "rt/select.h"

#include <chrono>
#include <exception>

namespace zor::rpc {

namespace {

// What the handler's task ends with: its result, and whether it panicked.
// (Not an aggregate: it travels through co_await.)
struct HandlerRun {
    explicit HandlerRun(UnaryHandlerResult r, bool p = false) : result(std::move(r)), panicked(p) {}
    UnaryHandlerResult result;
    bool panicked = false;
};

rt::Task<HandlerRun> invoke(std::shared_ptr<UnaryHandler> handler, UnaryCall call) {
    // The handler is application code: what it throws is its panic, reported
    // to the caller, never passed up through the serve loop.
    try {
        UnaryHandlerResult r = co_await handler->call(std::move(call));
        co_return HandlerRun(std::move(r));
    } catch (const std::exception& e) {
        co_return HandlerRun(HandlerPanic{std::string(e.what())}, true);
    } catch (...) {
        co_return HandlerRun(HandlerPanic{std::nullopt}, true);
    }
}

}  // namespace

rt::Task<void> run_unary_call(std::shared_ptr<UnaryServeContext> serve, UnaryCallInput input) {
    auto context = input.call.context;
    const bool accepts_fragments = input.call.accepts_fragments;
    const std::uint64_t deadline_ns = input.call.request.deadline_ns;
    if (serve->metrics) serve->metrics->handler_started();
    const auto start = std::chrono::steady_clock::now();

    UnaryCall call{std::move(input.call.request), context, input.address, std::move(input.call.trace),
                   input.org_context};
    // The handler's result; none when the scope stopped first.
    std::optional<HandlerRun> run;
    {
        // However this task ends (aborted included), a handler still
        // running is stopped with it.
        const rt::JoinHandle<HandlerRun> handle = serve->calls.spawn(invoke(serve->handler, std::move(call)));
        struct AbortOnExit {
            const rt::JoinHandle<HandlerRun>& h;
            ~AbortOnExit() { h.abort(); }
        } abort_handler{handle};
        auto got = co_await rt::select<rt::Order::Biased>(rt::on_join(handle), rt::on_cancelled(serve->calls.stop()));
        if (got.index() == 0) {
            auto& joined = std::get<0>(got);
            if (joined) {
                run.emplace(std::move(*joined));
            } else if (!serve->calls.stopping()) {
                run.emplace(HandlerPanic{std::string(joined.error().text)}, true);
            }
        }
        if (!run) {
            // The node is shutting down: the handler's work stops here, and
            // the call answers for it.
            context->cancel();
            handle.abort();
            auto unwound = handle.join_uncancellable();
            (void)co_await std::move(unwound);
        }
    }
    const bool panicked = run && run->panicked;

    if (serve->metrics) {
        const auto elapsed = std::chrono::steady_clock::now() - start;
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count();
        serve->metrics->handler_finished(ns > 0 ? static_cast<std::uint64_t>(ns) : 0, panicked);
    }

    RpcResponse response;
    if (!run || context->is_cancelled()) {
        // An outcome recorded for an admitted call says why it ended; the
        // handler's own result is discarded.
        std::optional<mesh::CallOutcome> recorded;
        if (input.state && input.guard.armed()) recorded = input.state->outcome(input.guard.key());
        const auto otherwise = run ? mesh::CallOutcome::Kind::Cancelled : mesh::CallOutcome::Kind::NodeShutdown;
        response = outcome_response(recorded.value_or(mesh::CallOutcome::of(otherwise)));
    } else {
        response = handler_result_response(std::move(run->result));
    }

    UnaryDeliveryPlan plan =
        plan_unary_delivery(std::move(response), accepts_fragments, static_cast<bool>(serve->large_sender));
    if (plan.how == UnaryDelivery::LargeSender) {
        LargeResponseJob job{std::move(plan.whole), context,         input.from_node,      input.session,
                             input.address.origin, input.address.call_id, deadline_ns};
        co_await serve->large_sender(std::move(job));
    } else {
        for (auto& m : plan.messages) co_await serve->send(input.address, std::move(m));
    }

    serve->in_flight->remove_if(input.key, context.get());
    input.guard.release();
}

}  // namespace zor::rpc

namespace zor::rpc {

UnaryFrameAction handle_unary_frame(UnaryIntake& intake, const Bytes& frame, std::uint64_t sender_origin,
                                    std::uint64_t channel_word, std::optional<UnaryOrgAdmission> admission,
                                    std::optional<std::uint64_t> now_ns) {
    UnaryFrameAction action;
    if (frame.size() < kRpcMetaLen) return action;
    const std::uint64_t word4 = load_le<std::uint64_t>(frame.data() + 4);
    const std::uint64_t call_id = load_le<std::uint64_t>(frame.data() + 12);
    const CallKey key{sender_origin, channel_word, word4, call_id};
    switch (frame[0]) {
        case static_cast<std::uint8_t>(RpcFrameKind::Request): {
            if (frame.size() < kRpcFrameHeaderLen) return action;
            auto org_ctx = admission ? admission->context : nullptr;
            // Only this frame handler puts calls in flight, so a call seen
            // here is still the one running (or has just ended) when the
            // REQUEST is refused.
            const bool running = intake.in_flight()->contains(key);
            auto result = intake.on_request(frame.slice(kRpcFrameHeaderLen), key, std::move(org_ctx), now_ns);
            if (auto* refusal = std::get_if<RpcResponse>(&result)) {
                action.reply = std::move(*refusal);
                action.call_running = running;
                return action;
            }
            UnaryCallInput in;
            in.call = std::get<AdmittedUnaryCall>(std::move(result));
            in.key = key;
            in.address = ReplyAddress{sender_origin, channel_word, word4, call_id};
            if (admission) {
                in.org_context = admission->record;
                in.state = std::move(admission->state);
                in.guard = std::move(admission->guard);
            }
            action.spawn = std::move(in);
            return action;
        }
        case static_cast<std::uint8_t>(RpcFrameKind::Cancel):
            intake.on_cancel(key, now_ns);
            return action;
        default:
            return action;
    }
}

}  // namespace zor::rpc
