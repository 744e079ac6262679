#include "rpc/server/duplex_call.h"

// g++ 12 reports Asio's coroutine frame allocator as a mismatched new/delete
// pair (a known false positive: both sides are awaitable_frame_base's own).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "rpc/server/stream_intake.h"
#include "rt/runtime.h"
#include "rt/select.h"

#include <chrono>

namespace zor::rpc {

namespace {

void admit_request(const std::shared_ptr<DuplexServeContext>& serve, const InboundRpcFrame& frame,
                   const UploadFrameCall& call, UploadAdmission admission) {
    constexpr std::uint16_t kBoth = FLAG_RPC_CLIENT_STREAMING_REQUEST | FLAG_RPC_STREAMING_RESPONSE;
    auto admitted = admit_upload_request(*serve, frame, call, std::move(admission), kBoth, kDuplexFlagsText);
    if (auto* refused = std::get_if<UploadRefusal>(&admitted)) {
        RpcResponse r;
        r.status = refused->status;
        r.headers.push_back(RpcHeader{std::string(kStreamingHeader), "end"});
        r.body = Bytes::from_string(std::move(refused->text));
        return send_upload_refusal(*serve, call.address, *refused, std::move(r));
    }
    DuplexCallInput in{std::move(std::get<UploadCallStart>(admitted)), nullptr};
    if (auto n = parse_window_header(in.info.headers, kStreamWindowHeader)) {
        in.window = std::make_shared<rt::Semaphore>(*n);
        serve->tables->insert_window(call.key, in.window);
    }
    (void)serve->calls.spawn(run_duplex_call(serve, std::move(in)));
}

}  // namespace

void handle_duplex_frame(const std::shared_ptr<DuplexServeContext>& serve, const InboundRpcFrame& frame,
                         UploadAdmission admission) {
    dispatch_upload_frame(*serve->tables, frame, true, [&](const UploadFrameCall& call) {
        admit_request(serve, frame, call, std::move(admission));
    });
}

rt::Task<void> run_duplex_call(std::shared_ptr<DuplexServeContext> serve, DuplexCallInput in) {
    if (serve->metrics) serve->metrics->handler_started();
    const auto start = std::chrono::steady_clock::now();
    auto context = in.info.context;
    const std::uint64_t deadline_ns = in.info.deadline_ns;
    const ReplyAddress address = in.info.address;

    auto [tx, rx] = rt::mpsc::bounded<StreamChunk>(kStreamChannelCapacity);
    // The pump ends once every copy of the handler's sink is gone and what
    // they queued is sent (or the window closed).
    StreamPumpInput pump_in{serve->send, {}, address, nullptr, in.window, serve->metrics, std::make_shared<StreamCallSlot>()};
    const rt::JoinHandle<void> pump = serve->calls.spawn(pump_stream_responses(std::move(pump_in), std::move(rx)));
    struct AbortOnExit {
        const rt::JoinHandle<void>& p;
        ~AbortOnExit() { p.abort(); }
    } abort_pump{pump};

    UploadHandlerEnd<StreamHandlerResult> end(HandlerErrorText{}, std::nullopt);
    {
        // The handler's work is made here (it holds the only sink); with a
        // deadline already gone it is dropped without running, and a
        // handler cut off by the deadline lets go of its sink as it unwinds.
        // Either way the sink is gone when this block ends.
        auto work = call_catching_panics<StreamHandlerResult>(
            [handler = serve->handler, info = std::move(in.info), stream = std::move(in.stream),
             sink = ResponseSink(std::move(tx), serve->metrics)]() mutable {
                return handler->call(std::move(info), std::move(stream), std::move(sink));
            });
        auto running = run_upload_handler(serve->calls, context, std::move(work), deadline_ns, kDuplexExpiredText,
                                          kDuplexExceededText);
        end = co_await std::move(running);
    }

    // Every chunk the handler queued leaves before the terminal response;
    // once the node is shutting down, only the terminal response does.
    const rt::CancellationToken stop = serve->calls.stop();
    auto drained = co_await rt::select<rt::Order::Biased>(rt::on_join(pump), rt::on_cancelled(stop));
    if (drained.index() == 1) {
        // Chunks may be left unsent: the call ends as cancelled, never as complete.
        context->cancel();
        if (in.window) in.window->close();
        pump.abort();
        auto pump_end = pump.join_uncancellable();
        (void)co_await std::move(pump_end);
    }

    record_upload_handler_end(serve->metrics.get(), start, std::holds_alternative<HandlerPanic>(end.outcome));
    RpcResponse terminal =
        upload_terminal_response(end.deadline_message, context->is_cancelled(), kDuplexCancelText,
                                 stream_terminal_response(handler_result_to_outcome(std::move(end.outcome)).outcome));

    leave_upload_tables(*serve->tables, in.key, in.entry.get(), in.window.get());
    auto sending = serve->send(address, std::move(terminal));
    co_await std::move(sending);
}

}  // namespace zor::rpc
