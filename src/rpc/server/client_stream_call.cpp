#include "rpc/server/client_stream_call.h"

// g++ 12 reports Asio's coroutine frame allocator as a mismatched new/delete
// pair (a known false positive: both sides are awaitable_frame_base's own).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "rpc/server/stream_intake.h"
#include "rt/runtime.h"

#include <chrono>

namespace zor::rpc {

namespace {

void admit_request(const std::shared_ptr<ClientStreamServeContext>& serve, const InboundRpcFrame& frame,
                   const UploadFrameCall& call, UploadAdmission admission) {
    auto admitted = admit_upload_request(*serve, frame, call, std::move(admission), FLAG_RPC_CLIENT_STREAMING_REQUEST,
                                         kClientStreamFlagsText);
    if (auto* refused = std::get_if<UploadRefusal>(&admitted)) {
        RpcResponse r;
        r.status = refused->status;
        r.body = Bytes::from_string(std::move(refused->text));
        return send_upload_refusal(*serve, call.address, *refused, std::move(r));
    }
    (void)serve->calls.spawn(run_client_stream_call(serve, std::move(std::get<UploadCallStart>(admitted))));
}

}  // namespace

void handle_client_stream_frame(const std::shared_ptr<ClientStreamServeContext>& serve, const InboundRpcFrame& frame,
                                UploadAdmission admission) {
    dispatch_upload_frame(*serve->tables, frame, false, [&](const UploadFrameCall& call) {
        admit_request(serve, frame, call, std::move(admission));
    });
}

rt::Task<void> run_client_stream_call(std::shared_ptr<ClientStreamServeContext> serve, ClientStreamCallInput in) {
    if (serve->metrics) serve->metrics->handler_started();
    const auto start = std::chrono::steady_clock::now();
    auto context = in.info.context;
    const std::uint64_t deadline_ns = in.info.deadline_ns;
    const ReplyAddress address = in.info.address;

    // The handler's work is made here; with a deadline already gone it is
    // dropped without running.
    auto work = call_catching_panics<UnaryHandlerResult>(
        [handler = serve->handler, info = std::move(in.info), stream = std::move(in.stream)]() mutable {
            return handler->call(std::move(info), std::move(stream));
        });
    auto running = run_upload_handler(serve->calls, context, std::move(work), deadline_ns, kClientStreamExpiredText,
                                      kClientStreamExceededText);
    UploadHandlerEnd<UnaryHandlerResult> end = co_await std::move(running);

    record_upload_handler_end(serve->metrics.get(), start, std::holds_alternative<HandlerPanic>(end.outcome));
    RpcResponse terminal = upload_terminal_response(end.deadline_message, context->is_cancelled(),
                                                    kClientStreamCancelText,
                                                    handler_result_response(std::move(end.outcome)));

    // The call leaves its tables (only while the entries are still its own),
    // which ends its request stream; then its one response goes out.
    leave_upload_tables(*serve->tables, in.key, in.entry.get(), nullptr);
    auto sending = serve->send(address, std::move(terminal));
    co_await std::move(sending);
}

}  // namespace zor::rpc
