#include "rpc/server/client_stream_call.h"

// g++ 12 reports Asio's coroutine frame allocator as a mismatched new/delete
// pair (a known false positive: both sides are awaitable_frame_base's own).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "base/endian.h"
#include "rpc/server/stream_intake.h"
#include "rt/join.h"
#include "rt/runtime.h"
#include "rt/select.h"

#include <chrono>
#include <exception>

namespace zor::rpc {

namespace {

RpcResponse refusal(RpcStatus status, std::string text) {
    RpcResponse r;
    r.status = status;
    r.body = Bytes::from_string(std::move(text));
    return r;
}

rt::Task<void> send_reply(ResponseSender send, ReplyAddress address, RpcResponse response) {
    co_await send(address, std::move(response));
}

rt::Task<UnaryHandlerResult> invoke(std::shared_ptr<ClientStreamHandler> handler, UploadCallInfo info,
                                    RequestStream stream) {
    // Application code: what it throws is its panic, reported to the caller.
    try {
        UnaryHandlerResult r = co_await handler->call(std::move(info), std::move(stream));
        co_return r;
    } catch (const std::exception& e) {
        co_return UnaryHandlerResult{HandlerPanic{std::string(e.what())}};
    } catch (...) {
        co_return UnaryHandlerResult{HandlerPanic{std::nullopt}};
    }
}

void admit_request(const std::shared_ptr<ClientStreamServeContext>& serve, const InboundRpcFrame& frame,
                   const CallKey& key, const ReplyAddress& address, UploadAdmission admission) {
    auto reply = [&](RpcStatus s, std::string text) {
        (void)rt::spawn(send_reply(serve->send, address, refusal(s, std::move(text))));
    };
    auto request = RpcRequest::decode(frame.payload.slice(kRpcFrameHeaderLen));
    if (!request) return reply(RpcStatus::Kind::MalformedRequest, "malformed request: " + request.error().display());
    if ((request->flags & FLAG_RPC_CLIENT_STREAMING_REQUEST) == 0)
        return reply(RpcStatus::Kind::Internal, std::string(kClientStreamFlagsText));
    auto& tables = *serve->tables;
    if (tables.in_flight(key)) return reply(RpcStatus::Kind::Internal, std::string(kDuplicateCallText));

    auto entry = std::make_shared<UploadCallEntry>();
    entry->context = admission.context ? std::move(admission.context) : std::make_shared<RpcCallContext>();
    entry->admission = std::move(admission.record);
    tables.insert_in_flight(key, entry);
    rt::mpsc::Receiver<Bytes> rx = open_request_stream(tables, key, entry.get(), *request);
    UploadGrantHook grants;
    if (parse_window_header(request->headers, kRequestWindowHeader)) grants = serve->grants;

    ClientStreamCallInput in{
        UploadCallInfo{},
        key,
        entry,
        RequestStream(std::move(rx), std::move(grants), UploadGrantRequest{frame.from, address.origin, address.call_id, 1}),
    };
    in.info = upload_call_info(entry->context, address, *request);
    (void)rt::spawn(run_client_stream_call(serve, std::move(in)));
}

}  // namespace

void handle_client_stream_frame(const std::shared_ptr<ClientStreamServeContext>& serve, const InboundRpcFrame& frame,
                                UploadAdmission admission) {
    const Bytes& p = frame.payload;
    auto& tables = *serve->tables;
    if (p.size() < kRpcMetaLen) {
        tables.drops.short_frame.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    const std::uint64_t origin = load_le<std::uint64_t>(p.data() + 4);
    const std::uint64_t call_id = load_le<std::uint64_t>(p.data() + 12);
    const CallKey key{origin, frame.from, origin, call_id};
    const ReplyAddress address{origin, frame.from, origin, call_id};
    const auto kind = static_cast<RpcFrameKind>(p[0]);
    switch (kind) {
        case RpcFrameKind::Request:
        case RpcFrameKind::RequestChunk:
            if (p.size() < kRpcFrameHeaderLen) break;
            if (kind == RpcFrameKind::Request) {
                admit_request(serve, frame, key, address, std::move(admission));
            } else {
                deliver_request_chunk(tables, key, call_id, p.slice(kRpcFrameHeaderLen));
            }
            return;
        case RpcFrameKind::Cancel:
            (void)tables.retire(key);
            return;
        default:
            break;
    }
    tables.drops.short_frame.fetch_add(1, std::memory_order_relaxed);
}

rt::Task<void> run_client_stream_call(std::shared_ptr<ClientStreamServeContext> serve, ClientStreamCallInput in) {
    if (serve->metrics) serve->metrics->handler_started();
    const auto start = std::chrono::steady_clock::now();
    auto context = in.info.context;
    const std::uint64_t deadline_ns = in.info.deadline_ns;
    const ReplyAddress address = in.info.address;

    std::optional<std::string> deadline_message;
    UnaryHandlerResult outcome = HandlerErrorText{};
    auto expire = [&](std::string_view text) {
        if (!context->is_cancelled()) deadline_message = std::string(text);
        context->cancel();
        outcome = HandlerErrorText{std::string(text)};
    };

    // The handler's work is made here; with a deadline already gone it is
    // dropped without running.
    rt::Task<UnaryHandlerResult> work = invoke(serve->handler, std::move(in.info), std::move(in.stream));
    const std::optional<std::uint64_t> left = upload_time_left_ns(deadline_ns);
    if (left && *left == 0) {
        expire(kClientStreamExpiredText);
    } else {
        rt::JoinHandle<UnaryHandlerResult> handler = rt::spawn(std::move(work));
        // However this task ends (aborted included), a handler still running
        // is stopped with it.
        struct AbortOnExit {
            const rt::JoinHandle<UnaryHandlerResult>& h;
            ~AbortOnExit() { h.abort(); }
        } abort_handler{handler};
        auto take = [&](Result<UnaryHandlerResult, rt::JoinError>& joined) {
            outcome = joined ? std::move(*joined) : UnaryHandlerResult{HandlerPanic{std::string(joined.error().text)}};
        };
        if (!left) {
            auto joined = co_await handler.join();
            take(joined);
        } else {
            const auto until = std::chrono::steady_clock::now() + std::chrono::nanoseconds(*left);
            auto got = co_await rt::select<rt::Order::Biased>(rt::on_join(handler), rt::on_sleep_until(until));
            if (got.index() == 0) {
                take(std::get<0>(got));
            } else {
                handler.abort();
                expire(kClientStreamExceededText);
            }
        }
    }

    const bool panicked = std::holds_alternative<HandlerPanic>(outcome);
    if (serve->metrics) {
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
        serve->metrics->handler_finished(ns.count() > 0 ? static_cast<std::uint64_t>(ns.count()) : 0, panicked);
    }
    RpcResponse terminal = upload_terminal_response(deadline_message, context->is_cancelled(), kClientStreamCancelText,
                                                    handler_result_response(std::move(outcome)));

    // The call leaves its tables (only while the entries are still its own),
    // which ends its request stream; then its one response goes out.
    serve->tables->remove_in_flight_if(in.key, in.entry.get());
    serve->tables->remove_route_if(in.key, in.entry.get());
    co_await serve->send(address, std::move(terminal));
}

}  // namespace zor::rpc
