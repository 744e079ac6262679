#include "rpc/serve/serve_rpc.h"

// g++ 12 reports Asio's coroutine frame allocator as a mismatched new/delete
// pair in the request loop (a known false positive: both sides are
// awaitable_frame_base's own operators).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "base/duration.h"
#include "base/endian.h"
#include "mesh/dispatch/channel_index.h"
#include "rpc/serve/service_names.h"
#include "rpc/wire/admission.h"
#include "rpc/wire/stream_flags.h"
#include "rt/runtime.h"
#include "wire/channel_key.h"

#include <functional>
#include <mutex>

namespace zor::rpc {

namespace {

// A service's frames taken on the thread that received them (a unary
// service's: its intake never waits, and a call's first steps, a handler
// that answers at once and its reply included, run there too).
class InlineFrames {
public:
    virtual ~InlineFrames() = default;
    // Whether frames may be taken on the calling thread.
    virtual bool here() const = 0;
    // Takes `frame` while the inbox's lock is held: one frame at a time, in
    // arrival order. The returned step runs once the lock is let go.
    virtual std::move_only_function<void()> take(const InboundRpcFrame& frame) = 0;
};

// Where a service's frames go: taken at once (when the service takes them
// inline, the thread may, and no frame waits in the queue before them),
// else queued for the request loop.
struct InboxState {
    std::mutex mu;
    std::size_t queued = 0;               // frames queued and not yet taken; guarded by mu
    std::weak_ptr<InlineFrames> inline_;  // guarded by mu
};

// The node calls it on its receive path for every event on the request
// channel: never waits; a full or closed queue drops the frame.
class RequestInbox final : public mesh::ChannelHandler {
public:
    RequestInbox(rt::mpsc::Sender<InboundRpcFrame> tx, std::shared_ptr<InboxState> state)
        : tx_(std::move(tx)), state_(std::move(state)) {}
    void on_channel_event(mesh::ChannelEvent e) override {
        InboundRpcFrame frame{std::move(e.event), e.session_id, e.origin_hash, e.sender_node_id};
        std::unique_lock lk(state_->mu);
        if (state_->queued == 0) {
            if (auto taker = state_->inline_.lock(); taker && taker->here()) {
                auto then = taker->take(frame);
                lk.unlock();
                if (then) then();
                return;
            }
        }
        if (tx_.try_send(std::move(frame))) ++state_->queued;
    }

private:
    rt::mpsc::Sender<InboundRpcFrame> tx_;
    std::shared_ptr<InboxState> state_;
};

struct LoopState {
    std::string service;
    std::string tag;  // "zrpc:{service}"
    bool protected_service = false;
    OrgRegistration registration;
    RpcServeNode node;
    std::shared_ptr<ReplyRouteCache> routes;
    std::shared_ptr<RpcServiceCounters> counters;
    std::shared_ptr<UnaryServeContext> serve;
    std::shared_ptr<UnaryIntake> intake;
    std::shared_ptr<const RpcReplyContext> reply;
    rt::mpsc::Sender<RpcReplyItem> replies;
    std::shared_ptr<ReplyLanes> lanes;
    // The executor the service's tasks run on: frames are taken inline only
    // on its threads.
    boost::asio::any_io_executor home;
};

rt::Task<void> reply_through(std::shared_ptr<const RpcReplyContext> ctx, ReplyAddress a, RpcResponse r) {
    // (peer, session, caller origin, call id): the session is only read for
    // fragments, which never come through here.
    ctx->reply(a.channel_word, 0, a.word4, a.call_id, r);
    co_return;
}

std::optional<std::uint64_t> wall_now() {
    const std::uint64_t n = wall_nanos();
    return n == 0 ? std::nullopt : std::optional<std::uint64_t>(n);
}

// The caller id a status reply is addressed to: the connected sender's
// entity origin, else the given fallback.
std::uint64_t caller_id(const LoopState& st, std::uint64_t from, std::uint64_t fallback) {
    return peer_origin(*st.node.view, from).value_or(fallback);
}

void queue_admission_refused(const LoopState& st, const InboundRpcFrame& frame, const ClassifiedFrame& c,
                             std::uint8_t bucket) {
    RpcResponse r;
    r.status = RpcStatus::Kind::AdmissionRefused;
    r.body = Bytes::copy_from(std::span<const std::uint8_t>(&bucket, 1));
    const std::optional<std::uint64_t> target = frame.from ? std::optional<std::uint64_t>(frame.from) : std::nullopt;
    auto job = build_status_reply(st.service, st.node.view->local_origin(), caller_id(st, frame.from, c.origin),
                                  c.call_id, target, r);
    if (job) submit_reply(*st.lanes, st.replies, std::move(*job));  // full or closed: dropped
}

// Sends the action's refusal; returns the call to start (once the intake's
// lock is let go).
std::optional<UnaryCallInput> run_frame_action(const LoopState& st, const InboundRpcFrame& frame,
                                               UnaryFrameAction action) {
    if (action.reply) {
        const std::uint64_t call_id = frame.payload.size() >= 20 ? load_le<std::uint64_t>(frame.payload.data() + 12) : 0;
        const std::uint64_t origin = frame.payload.size() >= 12 ? load_le<std::uint64_t>(frame.payload.data() + 4) : 0;
        if (action.call_running) {
            st.reply->refuse_duplicate(frame.from, origin, call_id, *action.reply);
        } else {
            st.reply->reply(frame.from, 0, origin, call_id, *action.reply);
        }
    }
    if (!action.spawn) return std::nullopt;
    action.spawn->from_node = frame.from;
    action.spawn->session = frame.session;
    return std::move(action.spawn);
}

// The organisation-protected intake of one frame; never waits.
std::optional<UnaryCallInput> admit_protected_frame(const LoopState& st, const InboundRpcFrame& frame) {
    auto c = classify_rpc_frame(frame, st.service, nullptr);
    if (!c) return std::nullopt;
    const auto now = wall_now();
    if (c->kind != static_cast<std::uint8_t>(RpcFrameKind::Request)) {
        return run_frame_action(st, frame, handle_unary_frame(*st.intake, frame.payload, c->origin, frame.from,
                                                              std::nullopt, now));
    }
    auto refused = [&](std::uint8_t bucket) {
        queue_admission_refused(st, frame, *c, bucket);
        return std::nullopt;
    };
    auto verified = verify_caller_origin(*st.node.view, frame.from, c->origin);
    if (std::holds_alternative<OriginRefusal>(verified)) return refused(kBucketRefused);
    if (!announces_tag(st.node.view->own_announcements(), st.tag)) return refused(kBucketRefused);
    if (frame.payload.size() < kRpcFrameHeaderLen) return std::nullopt;

    OrgAdmission admitted = admit_org_request(st.node, *st.counters, frame, frame.payload, *c,
                                              std::get<EntityBytes>(verified), st.service, st.registration, 0);
    if (const auto* refusal = std::get_if<OrgRefusal>(&admitted))
        return refused(refusal_bucket(static_cast<std::uint16_t>(*refusal)));
    auto& call = std::get<AdmittedOrgCall>(admitted);
    remember_reply_route(*st.node.view, *st.routes, frame, *c);

    auto context = std::make_shared<RpcCallContext>();
    auto slot = std::make_shared<mesh::CompletionSlot>();
    auto on_complete = std::make_shared<mesh::CompletionCallback>([context](const mesh::CallOutcome&) {
        context->cancel();  // an outcome from outside ends the handler's call
    });
    auto guard = st.node.org.state->dispatch_call(call.admission, slot, on_complete);
    if (!guard) return refused(refusal_bucket(static_cast<std::uint16_t>(guard.error())));
    UnaryOrgAdmission admission{context, st.node.org.state, std::move(*guard), call.verified};
    return run_frame_action(st, frame,
                            handle_unary_frame(*st.intake, frame.payload, c->origin, frame.from, std::move(admission), now));
}

// What taking one frame leaves to do once the intake's lock is let go: a
// call to start, or a capability refusal to send.
struct FrameTaken {
    std::optional<UnaryCallInput> call;
    std::optional<GateDenied> denied;
};

// The intake of one frame of a unary service; never waits. One frame at a
// time (under the inbox's lock).
FrameTaken take_unary_frame(const LoopState& st, const InboundRpcFrame& frame) {
    FrameTaken out;
    if (st.protected_service) {
        out.call = admit_protected_frame(st, frame);
        return out;
    }
    GateVerdict verdict = capability_gate(*st.node.view, *st.routes, frame, st.service, st.tag, nullptr);
    if (auto* denied = std::get_if<GateDenied>(&verdict)) {
        st.counters->capability_denied_total.fetch_add(1, std::memory_order_relaxed);
        out.denied = *denied;
    } else if (auto* admit = std::get_if<GateAdmit>(&verdict)) {
        const InboundRpcFrame& f = admit->frame;
        const std::uint64_t origin = f.payload.size() >= 12 ? load_le<std::uint64_t>(f.payload.data() + 4) : 0;
        out.call = run_frame_action(st, f, handle_unary_frame(*st.intake, f.payload, origin, f.from, std::nullopt,
                                                              wall_now()));
    }
    return out;
}

// Starts an admitted call: on a runtime thread its first steps (the whole
// call, for a handler that answers at once) run before this returns.
void start_unary_call(const LoopState& st, UnaryCallInput call) {
    (void)st.serve->calls.spawn(run_unary_call(st.serve, std::move(call)));
}

rt::Task<void> deny_capability(RpcServeNode node, std::string service, GateDenied denied) {
    auto replying = reply_capability_denied(node, service, denied);
    co_await std::move(replying);
}

// A unary service's frames taken on the receive path: on the threads of the
// runtime the service runs on.
class UnaryInlineFrames final : public InlineFrames {
public:
    explicit UnaryInlineFrames(std::shared_ptr<LoopState> st) : st_(std::move(st)) {}
    bool here() const override {
        const auto current = rt::Handle::current();
        return current && current->executor() == st_->home;
    }
    std::move_only_function<void()> take(const InboundRpcFrame& frame) override {
        FrameTaken taken = take_unary_frame(*st_, frame);
        if (!taken.call && !taken.denied) return {};
        return [st = st_, taken = std::move(taken)]() mutable {
            if (taken.call) start_unary_call(*st, std::move(*taken.call));
            if (taken.denied) (void)st->serve->calls.spawn(deny_capability(st->node, st->service, *taken.denied));
        };
    }

private:
    std::shared_ptr<LoopState> st_;
};

// Takes the frames the inbox queued (received off the service's runtime, or
// behind other queued frames), one at a time, in order.
rt::Task<void> request_loop(std::shared_ptr<LoopState> st, std::shared_ptr<InboxState> inbox,
                            std::shared_ptr<InlineFrames> inline_frames, rt::mpsc::Receiver<InboundRpcFrame> frames) {
    (void)inline_frames;  // held while the service runs: the inbox refers to it weakly
    for (;;) {
        std::optional<InboundRpcFrame> frame = co_await frames.recv();
        if (!frame) co_return;
        FrameTaken taken;
        {
            std::lock_guard lk(inbox->mu);
            if (inbox->queued > 0) --inbox->queued;
            taken = take_unary_frame(*st, *frame);
        }
        if (taken.call) start_unary_call(*st, std::move(*taken.call));
        if (taken.denied) co_await reply_capability_denied(st->node, st->service, *taken.denied);
    }
}

rt::Task<void> reannounce(std::function<rt::Task<void>()> refresh) {
    if (refresh) co_await refresh();
}

mesh::ServiceAccess visibility_of(ServiceAdmissionMode::Tag tag) {
    switch (tag) {
        case ServiceAdmissionMode::Tag::SameOrg: return mesh::ServiceAccess::SameOrg;
        case ServiceAdmissionMode::Tag::Granted: return mesh::ServiceAccess::Granted;
        default: return mesh::ServiceAccess::Public;
    }
}

}  // namespace

OrgAdmission admit_org_request(const RpcServeNode& node, RpcServiceCounters& counters, const InboundRpcFrame& frame,
                               Bytes payload, const ClassifiedFrame& c, EntityBytes caller, const std::string& service,
                               const OrgRegistration& registration, std::uint8_t service_kind) {
    OrgCallRequest req;
    req.payload = std::move(payload);
    req.call_id = c.call_id;
    req.caller = caller;
    req.service = service;
    req.registration = registration;
    req.clock = mesh::AdmissionClock::now();
    req.service_kind = service_kind;
    req.sender = frame.from;
    req.session = frame.session;
    if (node.session_facts) {
        OrgSessionFacts facts = node.session_facts(frame.from, frame.session);
        req.session_binding = facts.binding;
        req.session_current = facts.current;
    }
    const auto instant = req.clock.mono;
    OrgAdmission admitted = admit_org_call(node.org, std::move(req));
    if (const auto* refusal = std::get_if<OrgRefusal>(&admitted)) {
        const auto code = static_cast<std::uint16_t>(*refusal);
        if (code == 255) counters.capability_denied_total.fetch_add(1, std::memory_order_relaxed);
        if (refusal_is_charged(code)) node.org.limiter->charge(frame.from, instant);
    }
    return admitted;
}

RpcServeHandle& RpcServeHandle::operator=(RpcServeHandle&& o) noexcept {
    if (this != &o) {
        release();
        service_ = std::move(o.service_);
        index_ = std::move(o.index_);
        services_ = std::move(o.services_);
        channel_hash_ = o.channel_hash_;
        registration_ = o.registration_;
        live_ = std::exchange(o.live_, false);
        request_loop_ = std::move(o.request_loop_);
        reply_sender_ = std::move(o.reply_sender_);
        stream_calls_ = std::move(o.stream_calls_);
        retire_calls_ = std::move(o.retire_calls_);
    }
    return *this;
}

void RpcServeHandle::release() {
    if (!live_) return;
    live_ = false;
    // The inbox goes with its entry: the request queue closes, the loop
    // drains it and ends; the tasks are not aborted.
    if (index_) (void)index_->remove(channel_hash_, registration_);
    if (services_) (void)services_->withdraw(service_);
    // The service's calls still open end as if their callers cancelled them.
    if (stream_calls_) {
        for (const CallKey& k : stream_calls_->in_flight_keys()) {
            if (auto entry = stream_calls_->find_admission(k); entry && entry->state) {
                entry->state->complete_call(entry->record_key, entry->handle,
                                            mesh::CallOutcome::of(mesh::CallOutcome::Kind::NodeShutdown));
            } else {
                cancel_server_stream(*stream_calls_, k);
            }
        }
    }
    if (retire_calls_) retire_calls_();
}

// The registration steps both serve functions share, in order: the
// admission mode (checked before anything is registered or advertised),
// the channel names, the inbox in the channel hint index, the served-service
// registry entry.
struct ServeRegistration {
    std::string service;
    std::uint64_t channel_hash = 0;
    bool protected_service = false;
    rt::mpsc::Receiver<InboundRpcFrame> frames;
    std::shared_ptr<InboxState> inbox;
    RpcServeHandle handle;

    static Result<ServeRegistration, RpcServeError> make(const RpcServeNode& node, std::string_view service,
                                                         const ServiceAdmissionMode& mode) {
        using Tag = ServiceAdmissionMode::Tag;
        if ((mode.tag == Tag::Protected || mode.tag == Tag::SubnetExport) &&
            mode.admission_class == AdmissionClass::PublicAuthenticated)
            return Err(RpcServeError{RpcServeError::Kind::InvalidProtectedRegistration, kProtectedNeedsOrgMode});
        if (auto names = check_service_channel_names(service); !names) return Err(std::move(names.error()));
        if (node.channel_configs) {
            if (auto bound = bind_service_channels(*node.channel_configs, service); !bound)
                return Err(std::move(bound.error()));
        }
        ServeRegistration r;
        r.service = std::string(service);
        r.channel_hash = wire::channel_hash(request_channel_name(service));
        r.protected_service = mode.tag != Tag::Public;
        auto [tx, rx] = rt::mpsc::bounded<InboundRpcFrame>(kRequestQueueCapacity);
        r.frames = std::move(rx);
        r.inbox = std::make_shared<InboxState>();
        auto id = node.channel_index->add(r.channel_hash, std::make_shared<RequestInbox>(std::move(tx), r.inbox));
        if (!id) return Err(RpcServeError{RpcServeError::Kind::AlreadyServing, std::string(service)});
        node.services->serve(r.service, visibility_of(mode.tag));
        if (node.advertise) node.advertise();
        r.handle.service_ = r.service;
        r.handle.index_ = node.channel_index;
        r.handle.services_ = node.services;
        r.handle.channel_hash_ = r.channel_hash;
        r.handle.registration_ = *id;
        r.handle.live_ = true;
        return r;
    }
    static void set_tasks(RpcServeHandle& h, rt::JoinHandle<void> loop, rt::JoinHandle<void> replies,
                          std::shared_ptr<StreamCallTables> calls) {
        h.request_loop_ = std::move(loop);
        h.reply_sender_ = std::move(replies);
        h.stream_calls_ = std::move(calls);
    }
};

namespace {

OrgRegistration org_registration(const ServiceAdmissionMode& mode) {
    OrgRegistration reg;
    if (mode.tag == ServiceAdmissionMode::Tag::Public) return reg;
    reg.access = mode.admission_class == AdmissionClass::Granted ? OrgAccess::Granted : OrgAccess::SameOrg;
    reg.predicate = mode.predicate;
    return reg;
}

}  // namespace

Result<RpcServeHandle, RpcServeError> serve_rpc(RpcServeNode node, std::string_view service,
                                                std::shared_ptr<UnaryHandler> handler, ServiceAdmissionMode mode) {
    auto reg = ServeRegistration::make(node, service, mode);
    if (!reg) return Err(std::move(reg.error()));
    const bool protected_service = reg->protected_service;

    auto routes = std::make_shared<ReplyRouteCache>(kReplyCacheCapacity);
    auto channels = std::make_shared<RpcReplyChannelCache>(kReplyCacheCapacity);
    auto [replies_tx, replies_rx] = rt::mpsc::bounded<RpcReplyItem>(kReplyQueueCapacity);
    auto lanes = make_reply_lanes(node.transport, protected_service, node.reply_senders);
    auto reply_ctx = std::make_shared<const RpcReplyContext>(reg->service, routes, channels, replies_tx,
                                                             node.view->local_origin(), protected_service, lanes);
    auto counters = node.metrics->service(service);

    auto serve = std::make_shared<UnaryServeContext>();
    serve->handler = std::move(handler);
    serve->in_flight = std::make_shared<InFlightCalls>();
    serve->metrics = counters;
    serve->calls = node.calls;
    serve->send = [reply_ctx](ReplyAddress a, RpcResponse r) { return reply_through(reply_ctx, a, std::move(r)); };
    if (node.large_link && node.large_slots) {
        LargeResponseSender sender(reg->service, node.large_link, node.large_slots, routes);
        serve->large_sender = [sender](LargeResponseJob job) { return sender.transfer(std::move(job)); };
    }

    auto st = std::make_shared<LoopState>();
    st->service = reg->service;
    st->tag = "zrpc:" + st->service;
    st->protected_service = protected_service;
    st->registration = org_registration(mode);
    st->routes = routes;
    st->counters = counters;
    st->serve = serve;
    st->intake = std::make_shared<UnaryIntake>(serve->in_flight);
    st->reply = reply_ctx;
    st->replies = replies_tx;
    st->lanes = lanes;
    if (auto home = rt::Handle::current()) st->home = home->executor();
    auto transport = node.transport;
    auto refresh = node.refresh_announcement;
    const CallScope senders = node.reply_senders;
    st->node = std::move(node);

    // Frames received on the service's runtime are taken where they arrive;
    // the loop takes the others (and holds the inline taker).
    auto inline_frames = std::make_shared<UnaryInlineFrames>(st);
    {
        std::lock_guard lk(reg->inbox->mu);
        reg->inbox->inline_ = inline_frames;
    }
    RpcServeHandle h = std::move(reg->handle);
    ServeRegistration::set_tasks(
        h, rt::spawn(request_loop(std::move(st), reg->inbox, std::move(inline_frames), std::move(reg->frames))),
        senders.spawn(run_reply_sender(std::move(replies_rx), std::move(transport), protected_service, senders.stop(),
                                       std::move(lanes))),
        nullptr);
    (void)rt::spawn(reannounce(std::move(refresh)));
    return h;
}

// ---- server-streaming services ----

rt::Task<void> RpcStreamReplyContext::reply(std::shared_ptr<const RpcStreamReplyContext> ctx, std::uint64_t peer,
                                            std::uint64_t caller_origin, std::uint64_t call_id, RpcResponse response) {
    const bool terminal = is_terminal(response);
    auto sending = send(std::move(ctx), peer, caller_origin, call_id, std::move(response), terminal);
    (void)co_await std::move(sending);
}

rt::Task<bool> RpcStreamReplyContext::chunk(std::shared_ptr<const RpcStreamReplyContext> ctx, std::uint64_t peer,
                                            std::uint64_t caller_origin, std::uint64_t call_id, RpcResponse response) {
    return send(std::move(ctx), peer, caller_origin, call_id, std::move(response), false);
}

rt::Task<void> RpcStreamReplyContext::reply_last(std::shared_ptr<const RpcStreamReplyContext> ctx, std::uint64_t peer,
                                                 std::uint64_t caller_origin, std::uint64_t call_id,
                                                 RpcResponse response) {
    auto sending = send(std::move(ctx), peer, caller_origin, call_id, std::move(response), true);
    (void)co_await std::move(sending);
}

rt::Task<void> RpcStreamReplyContext::refuse_duplicate(std::shared_ptr<const RpcStreamReplyContext> ctx,
                                                       std::uint64_t peer, std::uint64_t caller_origin,
                                                       std::uint64_t call_id, RpcResponse response) {
    auto sending = send(std::move(ctx), peer, caller_origin, call_id, std::move(response), true, false);
    (void)co_await std::move(sending);
}

rt::Task<bool> RpcStreamReplyContext::send(std::shared_ptr<const RpcStreamReplyContext> ctx, std::uint64_t peer,
                                           std::uint64_t caller_origin, std::uint64_t call_id, RpcResponse response,
                                           bool terminal, bool release_route) {
    const ReplyRouteKey key{peer, caller_origin, call_id};
    const std::optional<ReplyRoute> hit = ctx->calls_->get(key);
    std::optional<std::uint64_t> route;
    if (hit && !ctx->direct_only_) {
        route = hit->node;
    } else if (hit || ctx->direct_only_) {
        route = peer;
    }
    if (terminal && release_route) ctx->calls_->remove(key);
    auto job = build_status_reply(ctx->service_, ctx->origin_, caller_origin, call_id, route, response);
    if (!job) co_return false;  // no valid reply channel: lost without a report
    job->pinned_epoch = hit ? hit->session : 0;
    if (terminal && ctx->queue_) co_return ctx->queue_->try_send(std::move(*job)).has_value();
    auto sending = send_response(ctx->transport_, std::move(*job), ctx->direct_only_);
    auto sent = co_await std::move(sending);
    co_return sent.has_value();
}

namespace {

struct StreamLoopState {
    std::string service;
    std::string tag;
    bool protected_service = false;
    OrgRegistration registration;
    RpcServeNode node;
    std::shared_ptr<ReplyRouteCache> routes;
    std::shared_ptr<RpcServiceCounters> counters;
    std::shared_ptr<StreamServeContext> serve;
    std::shared_ptr<const RpcStreamReplyContext> reply;
    rt::mpsc::Sender<RpcReplyItem> replies;
};

rt::Task<void> stream_reply_through(std::shared_ptr<const RpcStreamReplyContext> ctx, ReplyAddress a, RpcResponse r) {
    return RpcStreamReplyContext::reply(std::move(ctx), a.channel_word, a.word4, a.call_id, std::move(r));
}

// What an organisation-admitted streaming REQUEST brings to its call.
struct StreamOrgAdmission {
    std::shared_ptr<mesh::RpcServerState> state;
    mesh::CallRecordGuard guard;
    std::shared_ptr<mesh::CompletionSlot> completion;
};

// The stream server's frame handler: REQUEST, CANCEL and credit grants.
void handle_stream_frame(const StreamLoopState& st, const InboundRpcFrame& frame,
                         std::optional<StreamOrgAdmission> admission) {
    const Bytes& p = frame.payload;
    if (p.size() < kRpcMetaLen) return;
    const std::uint64_t origin = load_le<std::uint64_t>(p.data() + 4);
    const std::uint64_t call_id = load_le<std::uint64_t>(p.data() + 12);
    const CallKey key{origin, frame.from, origin, call_id};
    const ReplyAddress address{origin, frame.from, origin, call_id};
    auto& tables = *st.serve->tables;
    switch (p[0]) {
        case static_cast<std::uint8_t>(RpcFrameKind::Request): {
            if (p.size() < kRpcFrameHeaderLen) return;
            // Only this frame handler puts calls in flight: a call seen here
            // is still the one running (or has just ended) when the REQUEST
            // is refused, and its route must outlive the refusal.
            const bool running = tables.in_flight(key);
            auto result = admit_server_stream_request(tables, p.slice(kRpcFrameHeaderLen), key, wall_now());
            if (auto* refusal = std::get_if<RpcResponse>(&result)) {
                if (running) {
                    (void)st.serve->calls.spawn(RpcStreamReplyContext::refuse_duplicate(st.reply, address.channel_word,
                                                                            address.word4, address.call_id,
                                                                            std::move(*refusal)));
                } else {
                    (void)st.serve->calls.spawn(stream_reply_through(st.reply, address, std::move(*refusal)));
                }
                return;
            }
            StreamCallInput in;
            in.call = std::get<AdmittedStreamCall>(std::move(result));
            in.key = key;
            in.address = address;
            if (admission) {
                auto entry = std::make_shared<StreamAdmissionEntry>();
                entry->state = admission->state;
                entry->record_key = admission->guard.key();
                entry->handle = admission->guard.handle();
                entry->slot = in.call.slot;
                entry->completion = admission->completion;
                tables.insert_admission(key, std::move(entry));
                in.state = std::move(admission->state);
                in.guard = std::move(admission->guard);
                in.watch = std::move(admission->completion);
            }
            (void)st.serve->calls.spawn(run_server_stream_call(st.serve, std::move(in)));
            return;
        }
        case static_cast<std::uint8_t>(RpcFrameKind::Cancel):
            cancel_server_stream(tables, key);
            return;
        case static_cast<std::uint8_t>(RpcFrameKind::RequestGrant):
            if (auto credit = parse_request_grant(p.span())) (void)tables.grant(key, *credit);
            return;
        default:
            return;
    }
}

void queue_stream_refusal(const StreamLoopState& st, const InboundRpcFrame& frame, const ClassifiedFrame& c,
                          std::uint8_t bucket) {
    RpcResponse r;
    r.status = RpcStatus::Kind::AdmissionRefused;
    r.body = Bytes::copy_from(std::span<const std::uint8_t>(&bucket, 1));
    const std::optional<std::uint64_t> target = frame.from ? std::optional<std::uint64_t>(frame.from) : std::nullopt;
    auto job = build_status_reply(st.service, st.node.view->local_origin(),
                                  peer_origin(*st.node.view, frame.from).value_or(c.origin), c.call_id, target, r);
    if (job) (void)st.replies.try_send(std::move(*job));
}

void admit_protected_stream_frame(const StreamLoopState& st, const InboundRpcFrame& frame) {
    auto c = classify_rpc_frame(frame, st.service, nullptr);
    if (!c) return;
    if (c->kind != static_cast<std::uint8_t>(RpcFrameKind::Request)) return handle_stream_frame(st, frame, std::nullopt);
    auto verified = verify_caller_origin(*st.node.view, frame.from, c->origin);
    if (std::holds_alternative<OriginRefusal>(verified)) return queue_stream_refusal(st, frame, *c, kBucketRefused);
    if (!announces_tag(st.node.view->own_announcements(), st.tag))
        return queue_stream_refusal(st, frame, *c, kBucketRefused);
    if (frame.payload.size() < kRpcFrameHeaderLen) return;
    const InboundRpcFrame normalised =
        default_streaming_request_flags(frame, static_cast<std::uint8_t>(RpcServiceShape::ServerStreaming));

    OrgAdmission admitted = admit_org_request(st.node, *st.counters, frame, normalised.payload, *c,
                                              std::get<EntityBytes>(verified), st.service, st.registration, 1);
    if (const auto* refusal = std::get_if<OrgRefusal>(&admitted))
        return queue_stream_refusal(st, frame, *c, refusal_bucket(static_cast<std::uint16_t>(*refusal)));
    auto& call = std::get<AdmittedOrgCall>(admitted);
    remember_reply_route(*st.node.view, *st.routes, frame, *c);
    auto completion = std::make_shared<mesh::CompletionSlot>();
    auto guard = st.node.org.state->dispatch_call(call.admission, completion, nullptr);
    if (!guard)
        return queue_stream_refusal(st, frame, *c, refusal_bucket(static_cast<std::uint16_t>(guard.error())));
    // The admitted frame without its proof, as the call sees it.
    InboundRpcFrame served = normalised;
    if (auto stripped = strip_admission_from_frame(served.payload)) served.payload = std::move(*stripped);
    handle_stream_frame(st, served, StreamOrgAdmission{st.node.org.state, std::move(*guard), completion});
}

rt::Task<void> stream_request_loop(std::shared_ptr<StreamLoopState> st, rt::mpsc::Receiver<InboundRpcFrame> frames) {
    const auto shape = static_cast<std::uint8_t>(RpcServiceShape::ServerStreaming);
    for (;;) {
        std::optional<InboundRpcFrame> frame = co_await frames.recv();
        if (!frame) co_return;
        if (st->protected_service) {
            admit_protected_stream_frame(*st, *frame);
            continue;
        }
        GateVerdict verdict = capability_gate(*st->node.view, *st->routes, *frame, st->service, st->tag, nullptr);
        if (auto* denied = std::get_if<GateDenied>(&verdict)) {
            st->counters->capability_denied_total.fetch_add(1, std::memory_order_relaxed);
            co_await reply_capability_denied(st->node, st->service, *denied);
        } else if (auto* admit = std::get_if<GateAdmit>(&verdict)) {
            handle_stream_frame(*st, default_streaming_request_flags(std::move(admit->frame), shape), std::nullopt);
        }
    }
}

}  // namespace

Result<RpcServeHandle, RpcServeError> serve_rpc_streaming(RpcServeNode node, std::string_view service,
                                                          std::shared_ptr<StreamHandler> handler,
                                                          ServiceAdmissionMode mode) {
    auto reg = ServeRegistration::make(node, service, mode);
    if (!reg) return Err(std::move(reg.error()));
    const bool protected_service = reg->protected_service;

    auto routes = std::make_shared<ReplyRouteCache>(kReplyCacheCapacity);
    auto [replies_tx, replies_rx] = rt::mpsc::bounded<RpcReplyItem>(kReplyQueueCapacity);
    std::optional<rt::mpsc::Sender<RpcReplyItem>> queue;
    if (protected_service) queue = replies_tx;
    auto reply_ctx = std::make_shared<const RpcStreamReplyContext>(reg->service, node.transport, routes, queue,
                                                                   node.view->local_origin(), protected_service);
    auto counters = node.metrics->service(service);

    auto serve = std::make_shared<StreamServeContext>();
    serve->handler = std::move(handler);
    serve->tables = std::make_shared<StreamCallTables>();
    serve->metrics = counters;
    serve->calls = node.calls;
    serve->send = [reply_ctx](ReplyAddress a, RpcResponse r) {
        return stream_reply_through(reply_ctx, a, std::move(r));
    };
    serve->send_chunk = [reply_ctx](ReplyAddress a, RpcResponse r) {
        return RpcStreamReplyContext::chunk(reply_ctx, a.channel_word, a.word4, a.call_id, std::move(r));
    };

    auto st = std::make_shared<StreamLoopState>();
    st->service = reg->service;
    st->tag = "zrpc:" + st->service;
    st->protected_service = protected_service;
    st->registration = org_registration(mode);
    st->routes = routes;
    st->counters = counters;
    st->serve = serve;
    st->reply = reply_ctx;
    st->replies = replies_tx;
    auto transport = node.transport;
    const CallScope senders = node.reply_senders;
    st->node = std::move(node);

    RpcServeHandle h = std::move(reg->handle);
    auto tables = serve->tables;
    ServeRegistration::set_tasks(
        h, rt::spawn(stream_request_loop(std::move(st), std::move(reg->frames))),
        senders.spawn(run_reply_sender(std::move(replies_rx), std::move(transport), protected_service, senders.stop())),
        std::move(tables));
    return h;
}

Result<ServeSetup, RpcServeError> register_served_service(const RpcServeNode& node, std::string_view service,
                                                          const ServiceAdmissionMode& mode) {
    auto reg = ServeRegistration::make(node, service, mode);
    if (!reg) return Err(std::move(reg.error()));
    return ServeSetup{std::move(reg->service), reg->channel_hash, reg->protected_service, std::move(reg->frames),
                      std::move(reg->handle)};
}

void set_serve_tasks(RpcServeHandle& h, rt::JoinHandle<void> loop, rt::JoinHandle<void> replies,
                     std::function<void()> retire_calls) {
    ServeRegistration::set_tasks(h, std::move(loop), std::move(replies), nullptr);
    h.retire_calls_ = std::move(retire_calls);
}

OrgRegistration serve_org_registration(const ServiceAdmissionMode& mode) { return org_registration(mode); }

rt::Task<void> reply_capability_denied(const RpcServeNode& node, std::string_view service, const GateDenied& d) {
    RpcResponse r;
    r.status = RpcStatus::Kind::CapabilityDenied;
    r.body = Bytes::from_string(capability_denied_text(service));
    const std::optional<std::uint64_t> target = d.from ? std::optional<std::uint64_t>(d.from) : std::nullopt;
    auto job = build_status_reply(service, node.view->local_origin(),
                                  peer_origin(*node.view, d.from).value_or(d.origin), d.call_id, target, r);
    if (!job) co_return;
    auto sending = send_response(node.transport, std::move(*job), true);
    (void)co_await std::move(sending);
}

}  // namespace zor::rpc
