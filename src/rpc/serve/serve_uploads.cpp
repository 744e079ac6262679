#include "rpc/serve/serve_uploads.h"

// g++ 12 reports Asio's coroutine frame allocator as a mismatched new/delete
// pair in the request loop (a known false positive: both sides are
// awaitable_frame_base's own operators).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "base/endian.h"
#include "rpc/server/stream_intake.h"
#include "rpc/wire/admission.h"
#include "rt/runtime.h"

namespace zor::rpc {

bool verify_request_origin(const ServeNodeView& view, const InboundRpcFrame& frame, RpcServiceCounters* counters) {
    const Bytes& p = frame.payload;
    if (p.size() < kRpcFrameHeaderLen || p[0] != static_cast<std::uint8_t>(RpcFrameKind::Request)) return true;
    auto request = RpcRequest::decode(p.slice(kRpcFrameHeaderLen));
    if (!request) return true;  // the call table answers it
    if (!parse_window_header(request->headers, kRequestWindowHeader)) return true;
    if (frame.from == 0) return true;
    const std::optional<std::uint64_t> pinned = peer_origin(view, frame.from);
    if (pinned && *pinned == frame.origin) return true;
    if (counters) counters->request_origin_mismatch_total.fetch_add(1, std::memory_order_relaxed);
    return false;
}

namespace {

// How the loop hands a frame to the shape's frame handler.
using FrameHandler = std::function<void(const InboundRpcFrame&, UploadAdmission)>;

struct UploadLoopState {
    std::string service;
    std::string tag;  // "zrpc:{service}"
    bool protected_service = false;
    std::uint8_t service_kind = 0;  // organisation admission: 2 client streams, 3 duplex
    OrgRegistration registration;
    RpcServeNode node;
    std::shared_ptr<ReplyRouteCache> routes;
    std::shared_ptr<RpcServiceCounters> counters;
    rt::mpsc::Sender<RpcReplyItem> replies;
    FrameHandler handle;
};

void queue_refusal(const UploadLoopState& st, const InboundRpcFrame& frame, const ClassifiedFrame& c,
                   std::uint8_t bucket) {
    RpcResponse r;
    r.status = RpcStatus::Kind::AdmissionRefused;
    r.body = Bytes::copy_from(std::span<const std::uint8_t>(&bucket, 1));
    const std::optional<std::uint64_t> target = frame.from ? std::optional<std::uint64_t>(frame.from) : std::nullopt;
    auto job = build_status_reply(st.service, st.node.view->local_origin(),
                                  peer_origin(*st.node.view, frame.from).value_or(c.origin), c.call_id, target, r);
    if (job) (void)st.replies.try_send(std::move(*job));  // full or closed: dropped
}

// The organisation-protected intake of one frame; never waits.
void admit_protected_frame(const UploadLoopState& st, const InboundRpcFrame& frame) {
    auto c = classify_rpc_frame(frame, st.service, nullptr);
    if (!c) return;
    if (c->kind != static_cast<std::uint8_t>(RpcFrameKind::Request)) return st.handle(frame, {});
    auto verified = verify_caller_origin(*st.node.view, frame.from, c->origin);
    if (std::holds_alternative<OriginRefusal>(verified)) return queue_refusal(st, frame, *c, kBucketRefused);
    if (!announces_tag(st.node.view->own_announcements(), st.tag)) return queue_refusal(st, frame, *c, kBucketRefused);
    if (frame.payload.size() < kRpcFrameHeaderLen) return;

    OrgAdmission admitted = admit_org_request(st.node, *st.counters, frame, frame.payload, *c,
                                              std::get<EntityBytes>(verified), st.service, st.registration,
                                              st.service_kind);
    if (const auto* refusal = std::get_if<OrgRefusal>(&admitted))
        return queue_refusal(st, frame, *c, refusal_bucket(static_cast<std::uint16_t>(*refusal)));
    auto& call = std::get<AdmittedOrgCall>(admitted);
    remember_reply_route(*st.node.view, *st.routes, frame, *c);

    // An outcome recorded from outside (the authority changed, the node shuts
    // down) cancels the call.
    auto context = std::make_shared<RpcCallContext>();
    auto slot = std::make_shared<mesh::CompletionSlot>();
    auto on_complete =
        std::make_shared<mesh::CompletionCallback>([context](const mesh::CallOutcome&) { context->cancel(); });
    auto guard = st.node.org.state->dispatch_call(call.admission, slot, on_complete);
    if (!guard) return queue_refusal(st, frame, *c, refusal_bucket(static_cast<std::uint16_t>(guard.error())));
    InboundRpcFrame served = frame;
    if (auto stripped = strip_admission_from_frame(served.payload)) served.payload = std::move(*stripped);
    st.handle(served, UploadAdmission{std::move(context), std::make_shared<mesh::CallRecordGuard>(std::move(*guard))});
}

rt::Task<void> upload_request_loop(std::shared_ptr<UploadLoopState> st, rt::mpsc::Receiver<InboundRpcFrame> frames) {
    for (;;) {
        std::optional<InboundRpcFrame> frame = co_await frames.recv();
        if (!frame) co_return;
        if (st->protected_service) {
            admit_protected_frame(*st, *frame);
            continue;
        }
        GateVerdict verdict = capability_gate(*st->node.view, *st->routes, *frame, st->service, st->tag, nullptr);
        if (auto* denied = std::get_if<GateDenied>(&verdict)) {
            st->counters->capability_denied_total.fetch_add(1, std::memory_order_relaxed);
            co_await reply_capability_denied(st->node, st->service, *denied);
        } else if (auto* admit = std::get_if<GateAdmit>(&verdict)) {
            if (!verify_request_origin(*st->node.view, admit->frame, st->counters.get())) continue;
            st->handle(admit->frame, {});
        }
    }
}

// What both serve functions build around their shape's frame handler.
struct UploadService {
    ServeSetup setup;
    std::shared_ptr<const RpcStreamReplyContext> reply;
    std::shared_ptr<ReplyRouteCache> routes;
    std::shared_ptr<RpcServiceCounters> counters;
    std::shared_ptr<UploadCallTables> tables = std::make_shared<UploadCallTables>();
    UploadGrantHook grants;
    rt::mpsc::Sender<RpcReplyItem> replies_tx;
    rt::mpsc::Receiver<RpcReplyItem> replies_rx;
};

Result<UploadService, RpcServeError> set_up(const RpcServeNode& node, std::string_view service,
                                            const ServiceAdmissionMode& mode) {
    auto setup = register_served_service(node, service, mode);
    if (!setup) return Err(std::move(setup.error()));
    UploadService u;
    u.setup = std::move(*setup);
    u.routes = std::make_shared<ReplyRouteCache>(kReplyCacheCapacity);
    auto [tx, rx] = rt::mpsc::bounded<RpcReplyItem>(kReplyQueueCapacity);
    u.replies_tx = std::move(tx);
    u.replies_rx = std::move(rx);
    std::optional<rt::mpsc::Sender<RpcReplyItem>> queue;
    if (u.setup.protected_service) queue = u.replies_tx;
    const std::uint64_t origin = node.view->local_origin();
    u.reply = std::make_shared<const RpcStreamReplyContext>(u.setup.service, node.transport, u.routes, queue, origin,
                                                            u.setup.protected_service);
    u.counters = node.metrics->service(service);
    u.grants = spawn_upload_grant_batcher(node.transport, u.setup.service, origin);
    return u;
}

RpcServeHandle start(UploadService u, RpcServeNode node, const ServiceAdmissionMode& mode, std::uint8_t kind,
                     FrameHandler handle) {
    auto st = std::make_shared<UploadLoopState>();
    st->service = u.setup.service;
    st->tag = "zrpc:" + st->service;
    st->protected_service = u.setup.protected_service;
    st->service_kind = kind;
    st->registration = serve_org_registration(mode);
    st->routes = u.routes;
    st->counters = u.counters;
    st->replies = u.replies_tx;
    st->handle = std::move(handle);
    auto transport = node.transport;
    const CallScope senders = node.reply_senders;
    // Peers learn the new "zrpc:" tag from a fresh announcement.
    if (node.refresh_announcement) (void)rt::spawn(node.refresh_announcement());
    st->node = std::move(node);
    const bool protected_service = u.setup.protected_service;

    RpcServeHandle h = std::move(u.setup.handle);
    std::weak_ptr<UploadCallTables> tables = u.tables;
    set_serve_tasks(h, rt::spawn(upload_request_loop(std::move(st), std::move(u.setup.frames))),
                    senders.spawn(run_reply_sender(std::move(u.replies_rx), std::move(transport), protected_service,
                                                   senders.stop())),
                    [tables] {
                        if (auto t = tables.lock()) t->retire_all();
                    });
    return h;
}

ResponseSender duplicate_refusal_path(std::shared_ptr<const RpcStreamReplyContext> reply) {
    return [reply = std::move(reply)](ReplyAddress a, RpcResponse r) {
        return RpcStreamReplyContext::refuse_duplicate(reply, a.channel_word, a.word4, a.call_id, std::move(r));
    };
}

}  // namespace

Result<RpcServeHandle, RpcServeError> serve_rpc_client_stream(RpcServeNode node, std::string_view service,
                                                              std::shared_ptr<ClientStreamHandler> handler,
                                                              ServiceAdmissionMode mode) {
    auto u = set_up(node, service, mode);
    if (!u) return Err(std::move(u.error()));
    auto serve = std::make_shared<ClientStreamServeContext>();
    serve->handler = std::move(handler);
    serve->send = [reply = u->reply](ReplyAddress a, RpcResponse r) {
        return RpcStreamReplyContext::reply_last(reply, a.channel_word, a.word4, a.call_id, std::move(r));
    };
    serve->refuse_duplicate = duplicate_refusal_path(u->reply);
    serve->tables = u->tables;
    serve->grants = u->grants;
    serve->metrics = u->counters;
    serve->calls = node.calls;
    FrameHandler handle = [serve](const InboundRpcFrame& f, UploadAdmission a) {
        handle_client_stream_frame(serve, f, std::move(a));
    };
    return start(std::move(*u), std::move(node), mode, 2, std::move(handle));
}

Result<RpcServeHandle, RpcServeError> serve_rpc_duplex(RpcServeNode node, std::string_view service,
                                                       std::shared_ptr<DuplexHandler> handler,
                                                       ServiceAdmissionMode mode) {
    auto u = set_up(node, service, mode);
    if (!u) return Err(std::move(u.error()));
    auto serve = std::make_shared<DuplexServeContext>();
    serve->handler = std::move(handler);
    serve->send = [reply = u->reply](ReplyAddress a, RpcResponse r) {
        return RpcStreamReplyContext::reply(reply, a.channel_word, a.word4, a.call_id, std::move(r));
    };
    serve->refuse_duplicate = duplicate_refusal_path(u->reply);
    serve->tables = u->tables;
    serve->grants = u->grants;
    serve->metrics = u->counters;
    serve->calls = node.calls;
    FrameHandler handle = [serve](const InboundRpcFrame& f, UploadAdmission a) {
        handle_duplex_frame(serve, f, std::move(a));
    };
    return start(std::move(*u), std::move(node), mode, 3, std::move(handle));
}

}  // namespace zor::rpc
