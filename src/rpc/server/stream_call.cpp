#include "rpc/server/stream_call.h"

// g++ 12 reports Asio's coroutine frame allocator as a mismatched new/delete
// pair in the call task (a known false positive: both sides are
// awaitable_frame_base's own operators).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "rt/join.h"
#include "rt/select.h"
#include "rt/time.h"

#include <exception>
#include <string>

namespace zor::rpc {

namespace {

using Kind = mesh::CallOutcome::Kind;

RpcResponse continue_response(Bytes body) {
    RpcResponse r;
    r.headers.push_back(RpcHeader{std::string(kStreamingHeader), "continue"});
    r.body = std::move(body);
    return r;
}

// A select branch that may be switched off: a switched-off branch never has
// anything and its wait never completes (it ends when the select cancels it).
template <class B>
struct MaybeBranch {
    using output = typename B::output;
    std::optional<B> branch;
    rt::CancellationToken never;
    std::optional<output> try_take() { return branch ? branch->try_take() : std::nullopt; }
    rt::Task<void> ready() { return branch ? branch->ready() : never.cancelled(); }
};
template <class B>
MaybeBranch<B> maybe(std::optional<B> b) {
    return MaybeBranch<B>{std::move(b), {}};
}

// An outcome stored in a completion slot from outside the call.
struct SlotBranch {
    using output = mesh::CallOutcome;
    std::shared_ptr<mesh::CompletionSlot> slot;
    std::optional<output> try_take() { return slot->outcome(); }
    rt::Task<void> ready() { return slot->completed(); }
};

rt::Task<StreamHandlerResult> invoke(std::shared_ptr<StreamHandler> handler, StreamCall call, ResponseSink sink) {
    // Application code: what it throws is its panic, reported to the caller.
    try {
        StreamHandlerResult r = co_await handler->call(std::move(call), std::move(sink));
        co_return r;
    } catch (const std::exception& e) {
        co_return StreamHandlerResult{HandlerPanic{std::string(e.what())}};
    } catch (...) {
        co_return StreamHandlerResult{HandlerPanic{std::nullopt}};
    }
}

}  // namespace

void StreamLoss::dropped(Bytes chunk) {
    std::lock_guard lk(mu_);
    if (last_dropped_ && *last_dropped_ == chunk) return;  // the same chunk tried again
    chunks.fetch_add(1, std::memory_order_relaxed);
    last_dropped_ = std::move(chunk);
    outstanding_.store(true, std::memory_order_release);
}

void StreamLoss::queued_after_drop(const Bytes& chunk) {
    std::lock_guard lk(mu_);
    if (last_dropped_ && *last_dropped_ == chunk) chunks.fetch_sub(1, std::memory_order_relaxed);
    last_dropped_.reset();
    outstanding_.store(false, std::memory_order_release);
}

bool ResponseSink::send(Bytes chunk) const {
    std::optional<Bytes> retry;
    if (loss_ && loss_->drop_outstanding()) retry = chunk;
    auto r = tx_.try_send(StreamChunk{std::move(chunk)});
    if (r) {
        if (retry) loss_->queued_after_drop(*retry);
        return true;
    }
    if (!r.error().is_closed()) {
        if (metrics_) metrics_->streaming_chunks_dropped_total.fetch_add(1, std::memory_order_relaxed);
        if (loss_) loss_->dropped(std::move(r.error().value.body));
    }
    return false;
}

mesh::CallOutcome outcome_after_loss(mesh::CallOutcome outcome, std::uint64_t lost) {
    if (lost == 0 || outcome.kind != Kind::StreamEnd) return outcome;
    return mesh::CallOutcome::failed(RpcStatus(RpcStatus::Kind::Internal).wire(),
                                     "response stream incomplete: " + std::to_string(lost) +
                                         " chunk(s) were not sent");
}

StoredHandlerResult handler_result_to_outcome(StreamHandlerResult result) {
    struct Visit {
        StoredHandlerResult operator()(StreamComplete) const { return {mesh::CallOutcome::of(Kind::StreamEnd), false}; }
        StoredHandlerResult operator()(HandlerErrorText&& e) const {
            return {mesh::CallOutcome::failed(RpcStatus(RpcStatus::Kind::Internal).wire(), std::move(e.text)), false};
        }
        StoredHandlerResult operator()(HandlerApplicationError&& e) const {
            const RpcStatus s = e.code >= 0x8000 ? RpcStatus::application(e.code) : RpcStatus(RpcStatus::Kind::Internal);
            const auto body = e.body.span();
            return {mesh::CallOutcome::failed(s.wire(), std::string(body.begin(), body.end())), false};
        }
        StoredHandlerResult operator()(HandlerPanic&& p) const {
            return {mesh::CallOutcome::failed(RpcStatus(RpcStatus::Kind::Internal).wire(),
                                              "handler panicked: " + p.message.value_or("<non-string panic>")),
                    true};
        }
    };
    return std::visit(Visit{}, std::move(result));
}

rt::Task<void> pump_stream_responses(StreamPumpInput in, rt::mpsc::Receiver<StreamChunk> rx) {
    for (;;) {
        std::optional<StreamChunk> item;
        if (in.handler_done && in.handler_done->is_cancelled()) {
            // The handler is done: drain what is queued, never wait.
            auto r = rx.try_recv();
            if (!r) break;
            item = std::move(*r);
        } else if (in.handler_done) {
            auto got = co_await rt::select<rt::Order::Random>(rt::on_recv(rx), rt::on_cancelled(*in.handler_done));
            if (got.index() == 1) continue;  // signal set: drain
            auto& recv = std::get<0>(got);
            if (!recv) break;  // every sender gone, nothing queued
            item = std::move(*recv);
        } else {
            item = co_await rx.recv();
            if (!item) break;
        }
        if (in.window) {
            // One credit per chunk, spent for good; only grants add credit.
            auto permit = co_await in.window->acquire(1);
            if (!permit) break;  // window closed: the call is ending
            permit->forget();
        }
        if (in.slot->outcome()) break;  // the call's outcome is decided: nothing more goes out
        if (in.metrics) in.metrics->streaming_chunks_emitted_total.fetch_add(1, std::memory_order_relaxed);
        RpcResponse response = continue_response(std::move(item->body));
        if (in.send_chunk) {
            // A chunk that did not go out is lost for the stream: counted,
            // so the call cannot end as complete.
            auto sending = in.send_chunk(in.address, std::move(response));
            const bool sent = co_await std::move(sending);
            if (!sent && in.loss) in.loss->chunks.fetch_add(1, std::memory_order_relaxed);
        } else {
            co_await in.send(in.address, std::move(response));
        }
    }
    // Later sends by the handler's sink fail; queued chunks are dropped.
    rx.close();
}

rt::Task<void> run_server_stream_call(std::shared_ptr<StreamServeContext> serve, StreamCallInput in) {
    auto& call = in.call;
    auto context = call.context;
    auto slot = call.slot;
    auto window = call.window;
    if (serve->metrics) serve->metrics->handler_started();
    const auto start = std::chrono::steady_clock::now();
    std::optional<std::chrono::steady_clock::time_point> deadline;
    if (call.deadline_in_ns) deadline = start + std::chrono::nanoseconds(*call.deadline_in_ns);

    auto [tx, rx] = rt::mpsc::bounded<StreamChunk>(kStreamChannelCapacity);
    StreamCall handler_call{std::move(call.request), context, in.address, call.trace, call.deadline_in_ns};
    auto loss = std::make_shared<StreamLoss>();
    rt::JoinHandle<StreamHandlerResult> handler = serve->calls.spawn(
        invoke(serve->handler, std::move(handler_call), ResponseSink(std::move(tx), serve->metrics, loss)));
    StreamPumpInput pump_in{serve->send,   serve->send_chunk, in.address, in.handler_done, window,
                            serve->metrics, slot,              loss};
    rt::JoinHandle<void> pump = serve->calls.spawn(pump_stream_responses(std::move(pump_in), std::move(rx)));
    // However this task ends (aborted included), a handler still running is
    // cancelled, and so is a pump that would otherwise send on unwatched.
    struct AbortOnExit {
        const rt::JoinHandle<StreamHandlerResult>& h;
        const rt::JoinHandle<void>& p;
        ~AbortOnExit() {
            h.abort();
            p.abort();
        }
    } abort_on_exit{handler, pump};

    bool handler_done = false;
    bool panicked = false;
    bool pump_failed = false;
    std::optional<mesh::CallOutcome> external;

    auto store_handler_result = [&](Result<StreamHandlerResult, rt::JoinError> joined) {
        handler_done = true;
        StoredHandlerResult stored =
            joined ? handler_result_to_outcome(std::move(*joined))
                   : handler_result_to_outcome(HandlerPanic{std::string(joined.error().text)});
        panicked = stored.panicked;
        slot->set_handler_result(std::move(stored.outcome));
        if (in.handler_done) in.handler_done->cancel();
    };
    auto slot_branch = [&]() -> std::optional<SlotBranch> {
        if (!in.watch) return std::nullopt;
        return SlotBranch{in.watch};
    };
    auto deadline_branch = [&]() -> std::optional<rt::SleepBranch> {
        if (!deadline) return std::nullopt;
        return rt::on_sleep_until(*deadline);
    };
    auto handler_branch = [&]() -> std::optional<rt::JoinBranch<StreamHandlerResult>> {
        if (handler_done) return std::nullopt;
        return rt::JoinBranch<StreamHandlerResult>{&handler};
    };
    const rt::CancellationToken stop = serve->calls.stop();

    // Phase 1: outside outcome, the scope's stop, deadline, handler, pump;
    // earliest listed wins.
    bool phase2 = false;
    for (bool running = true; running;) {
        auto got = co_await rt::select<rt::Order::Biased>(maybe(slot_branch()), rt::on_cancelled(stop),
                                                          maybe(deadline_branch()), maybe(handler_branch()),
                                                          rt::on_join(pump));
        switch (got.index()) {
            case 0:
                external = std::move(std::get<0>(got));
                running = false;
                break;
            case 1:
                external = mesh::CallOutcome::of(Kind::NodeShutdown);
                running = false;
                break;
            case 2:
                external = mesh::CallOutcome::of(Kind::DeadlineExceeded);
                running = false;
                break;
            case 3:
                store_handler_result(std::move(std::get<3>(got)));
                break;
            case 4:
                pump_failed = !std::get<4>(got).has_value();
                phase2 = !handler_done && !pump_failed;
                running = false;
                break;
        }
    }

    // Phase 2: the pump ended while the handler runs; give it the grace.
    if (phase2) {
        const auto grace_end = std::chrono::steady_clock::now() + serve->pump_grace;
        for (bool running = true; running;) {
            auto got = co_await rt::select<rt::Order::Biased>(maybe(slot_branch()), rt::on_cancelled(stop),
                                                              maybe(deadline_branch()), maybe(handler_branch()),
                                                              rt::on_sleep_until(grace_end));
            switch (got.index()) {
                case 0:
                    external = std::move(std::get<0>(got));
                    running = false;
                    break;
                case 1:
                    external = mesh::CallOutcome::of(Kind::NodeShutdown);
                    running = false;
                    break;
                case 2:
                    external = mesh::CallOutcome::of(Kind::DeadlineExceeded);
                    running = false;
                    break;
                case 3:
                    store_handler_result(std::move(std::get<3>(got)));
                    running = false;
                    break;
                case 4:
                    running = false;  // the handler result stays pending
                    break;
            }
        }
    }

    if (serve->metrics) {
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
        serve->metrics->handler_finished(ns.count() > 0 ? static_cast<std::uint64_t>(ns.count()) : 0, panicked);
    }

    const bool cancelled = context->is_cancelled();

    if (external) {
        if (in.state && in.guard.armed()) in.state->complete_call(in.guard.key(), in.guard.handle(), *external);
        slot->set_outcome(*external);
        context->cancel();
        // The node is going: its handler's work stops now, not when the
        // terminal response has left.
        if (external->kind == Kind::NodeShutdown) handler.abort();
        if (window) window->close();
        pump.abort();
        auto pump_end = pump.join_uncancellable();
        (void)co_await std::move(pump_end);
    } else if (pump_failed) {
        slot->set_outcome(mesh::CallOutcome::of(Kind::ResponsePumpFailed));
    } else {
        (void)slot->take_handler_result();
    }

    const mesh::CallOutcome final_outcome =
        cancelled ? mesh::CallOutcome::of(Kind::Cancelled)
                  : outcome_after_loss(slot->outcome().value_or(mesh::CallOutcome::of(Kind::ResponsePumpFailed)),
                                       loss->chunks.load(std::memory_order_relaxed));

    // Release: the key leaves every table (only while it is still this
    // call's), then the record is finished.
    if (serve->tables) {
        serve->tables->remove_in_flight_if(in.key, context.get());
        serve->tables->remove_stream_window_if(in.key, window.get());
        serve->tables->remove_admission_if(in.key, slot.get());
    }
    in.guard.release();

    // The terminal response goes out from this task: a call that ends with
    // its scope has sent it. A handler or pump still running is aborted as
    // this task ends.
    RpcResponse terminal = stream_terminal_response(final_outcome);
    auto sending = serve->send(in.address, std::move(terminal));
    co_await std::move(sending);
}

}  // namespace zor::rpc
