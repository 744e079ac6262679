#include "rpc/server/upload_intake.h"

// g++ 12 reports Asio's coroutine frame allocator as a mismatched new/delete
// pair (a known false positive: both sides are awaitable_frame_base's own).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "base/endian.h"
#include "rpc/server/stream_intake.h"
#include "rt/runtime.h"

namespace zor::rpc {

namespace {

rt::Task<void> send_reply(ResponseSender send, ReplyAddress address, RpcResponse response) {
    co_await send(address, std::move(response));
}

}  // namespace

void dispatch_upload_frame(UploadCallTables& tables, const InboundRpcFrame& frame, bool takes_grants,
                           const std::function<void(const UploadFrameCall&)>& admit) {
    const Bytes& p = frame.payload;
    if (p.size() < kRpcMetaLen) {
        tables.drops.short_frame.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    const std::uint64_t origin = load_le<std::uint64_t>(p.data() + 4);
    const std::uint64_t call_id = load_le<std::uint64_t>(p.data() + 12);
    const UploadFrameCall call{static_cast<RpcFrameKind>(p[0]), CallKey{origin, frame.from, origin, call_id},
                               ReplyAddress{origin, frame.from, origin, call_id}};
    switch (call.kind) {
        case RpcFrameKind::Request:
            if (p.size() < kRpcFrameHeaderLen) break;
            admit(call);
            return;
        case RpcFrameKind::RequestChunk:
            if (p.size() < kRpcFrameHeaderLen) break;
            deliver_request_chunk(tables, call.key, call_id, p.slice(kRpcFrameHeaderLen));
            return;
        case RpcFrameKind::Cancel:
            (void)tables.retire(call.key);
            return;
        case RpcFrameKind::RequestGrant: {
            if (!takes_grants) break;
            auto credit = parse_request_grant(p.span());
            auto window = credit ? tables.find_window(call.key) : nullptr;
            if (!window) {
                tables.drops.grant_ignored.fetch_add(1, std::memory_order_relaxed);
                return;
            }
            window->add_permits(*credit);
            return;
        }
        default:
            break;
    }
    tables.drops.short_frame.fetch_add(1, std::memory_order_relaxed);
}

std::variant<UploadCallStart, UploadRefusal> admit_upload_request(const UploadServeParts& serve,
                                                                  const InboundRpcFrame& frame,
                                                                  const UploadFrameCall& call,
                                                                  UploadAdmission admission,
                                                                  std::uint16_t required_flags,
                                                                  std::string_view flags_text) {
    auto request = RpcRequest::decode(frame.payload.slice(kRpcFrameHeaderLen));
    if (!request)
        return UploadRefusal{RpcStatus::Kind::MalformedRequest, "malformed request: " + request.error().display()};
    if ((request->flags & required_flags) != required_flags)
        return UploadRefusal{RpcStatus::Kind::Internal, std::string(flags_text)};
    auto& tables = *serve.tables;
    if (tables.in_flight(call.key))
        return UploadRefusal{RpcStatus::Kind::Internal, std::string(kDuplicateCallText), true};

    auto entry = std::make_shared<UploadCallEntry>();
    entry->context = admission.context ? std::move(admission.context) : std::make_shared<RpcCallContext>();
    entry->admission = std::move(admission.record);
    tables.insert_in_flight(call.key, entry);
    rt::mpsc::Receiver<Bytes> rx = open_request_stream(tables, call.key, entry.get(), *request);
    UploadGrantHook grants;
    if (parse_window_header(request->headers, kRequestWindowHeader)) grants = serve.grants;
    const ReplyAddress& a = call.address;
    UploadCallStart start{
        UploadCallInfo{},
        call.key,
        entry,
        RequestStream(std::move(rx), std::move(grants), UploadGrantRequest{frame.from, a.origin, a.call_id, 1}),
    };
    start.info = upload_call_info(entry->context, a, *request);
    return start;
}

void send_upload_refusal(const UploadServeParts& serve, const ReplyAddress& address, const UploadRefusal& why,
                         RpcResponse response) {
    const ResponseSender& path = why.call_running && serve.refuse_duplicate ? serve.refuse_duplicate : serve.send;
    (void)serve.calls.spawn(send_reply(path, address, std::move(response)));
}

void record_upload_handler_end(RpcServiceCounters* metrics, std::chrono::steady_clock::time_point start,
                               bool panicked) {
    if (!metrics) return;
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
    metrics->handler_finished(ns.count() > 0 ? static_cast<std::uint64_t>(ns.count()) : 0, panicked);
}

void leave_upload_tables(UploadCallTables& tables, const CallKey& key, const UploadCallEntry* entry,
                         const rt::Semaphore* window) {
    tables.remove_in_flight_if(key, entry);
    tables.remove_route_if(key, entry);
    if (window) tables.remove_window_if(key, window);
}

}  // namespace zor::rpc
