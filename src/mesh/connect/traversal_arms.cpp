#include "mesh/connect/traversal_arms.h"

#include <algorithm>
#include <limits>

#include "base/duration.h"
#include "mesh/capability/capability_index.h"
#include "mesh/capability_state.h"
#include "mesh/dispatch/sender.h"
#include "mesh/inbound.h"
#include "mesh/peer_table.h"
#include "net/router.h"
#include "mesh/lifecycle.h"
#include "mesh/nat_state.h"
#include "mesh/node.h"
#include "mesh/node_core.h"
#include "mesh/transport.h"
#include "rt/oneshot.h"
#include "rt/select.h"
#include "rt/time.h"

namespace zor::mesh {
namespace {

constexpr uint64_t kNsPerMs = 1'000'000;

// Family and IP equal; ports are not compared.
bool same_host(const SocketAddr& a, const SocketAddr& b) {
    if (a.is_v6 != b.is_v6) return false;
    const size_t n = a.is_v6 ? 16 : 4;
    return std::equal(a.ip.begin(), a.ip.begin() + n, b.ip.begin());
}

// The peer's session address when its path is a plain UDP address.
std::optional<SocketAddr> direct_addr_of(const SessionEntry& e) {
    const SocketAddr* a = e.addr.udp_addr();
    if (e.kind != PeerPathKind::Direct || !a) return std::nullopt;
    return *a;
}

bool reply(const TraversalContext& ctx, uint64_t node, std::vector<uint8_t> body, uint16_t kind) {
    return reply_to_node(ctx.replies, node, Bytes::from_vector(std::move(body)), kind);
}

void send_reject(const TraversalContext& ctx, uint64_t requester, const PunchRequest& req, PunchRejectReason why) {
    if (reply(ctx, requester, encode_rendezvous(PunchReject{req.target, req.nonce, why}), SUBPROTOCOL_PUNCH)) {
        TraversalStats::bump(ctx.counters->rejects_sent);
    }
}

uint64_t deadline_after(Duration d) {
    const uint64_t now = monotonic_nanos();
    const uint64_t span = d.as_nanos_saturating();
    return now > UINT64_MAX - span ? UINT64_MAX : now + span;
}


// The repeat interval; zero counts as 1 ms.
Duration repeat_every(const TraversalConfig& config) {
    return std::max(config.repeat_interval, Duration::from_millis(1));
}

// Sends the recorded answer to a request again: the refusal, or both
// introductions (each side not yet acknowledged).
void resend_answer(const TraversalContext& c, uint64_t requester, uint64_t target, const RendezvousAnswer& answer) {
    TraversalStats::bump(c.counters->repeats_answered);
    if (!answer.to_requester) {
        (void)reply(c, requester, encode_rendezvous(PunchReject{target, answer.nonce, answer.refusal}),
                    SUBPROTOCOL_PUNCH);
        return;
    }
    if (!answer.requester_acked) {
        (void)reply(c, requester, encode_rendezvous(*answer.to_requester), SUBPROTOCOL_PUNCH);
    }
    if (!answer.target_acked) {
        (void)reply(c, target, encode_rendezvous(*answer.to_target), SUBPROTOCOL_PUNCH);
    }
}

// The coordinator repeats both introductions until each side's PunchAck
// came through (that side holds its introduction), the record expires or
// the node stops.
rt::Task<void> repeat_introductions(std::shared_ptr<const TraversalContext> ctx, uint64_t requester, uint64_t target,
                                    uint32_t nonce, rt::CancellationToken stop) {
    const TraversalContext& c = *ctx;
    const auto key = std::make_pair(requester, target);
    for (;;) {
        auto next = co_await rt::select(rt::on_cancelled(stop), rt::on_sleep(repeat_every(c.config)));
        if (next.index() == 0 || stop.is_cancelled()) co_return;
        const std::optional<RendezvousAnswer> answer = c.nat->rendezvous_answers.get(key);
        if (!answer || answer->nonce != nonce || !answer->to_requester) co_return;
        if (monotonic_nanos() >= answer->expires_ns) co_return;
        const bool a_done = answer->requester_acked;
        const bool t_done = answer->target_acked;
        if (a_done && t_done) co_return;
        if (!a_done && reply(c, requester, encode_rendezvous(*answer->to_requester), SUBPROTOCOL_PUNCH)) {
            TraversalStats::bump(c.counters->repeats_sent);
        }
        if (!t_done && reply(c, target, encode_rendezvous(*answer->to_target), SUBPROTOCOL_PUNCH)) {
            TraversalStats::bump(c.counters->repeats_sent);
        }
    }
}

void record_refusal(const TraversalContext& c, uint64_t requester, const PunchRequest& req, PunchRejectReason why) {
    RendezvousAnswer answer;
    answer.nonce = req.nonce;
    answer.refusal = why;
    answer.expires_ns = deadline_after(c.config.punch_timeout);
    (void)c.nat->rendezvous_answers.insert(std::make_pair(requester, req.target), std::move(answer));
}

void refuse(const TraversalContext& c, uint64_t requester, const PunchRequest& req, PunchRejectReason why) {
    record_refusal(c, requester, req, why);
    send_reject(c, requester, req, why);
}

// Expired answers and punch records go when a new one is made.
void sweep_records(NatState& nat, uint64_t now) {
    nat.rendezvous_answers.retain([&](const auto&, const RendezvousAnswer& a) { return a.expires_ns > now; });
    nat.punch_records.retain([&](const auto&, const PunchRecord& r) { return r.expires_ns > now; });
}

void on_request(const std::shared_ptr<const TraversalContext>& ctx, uint64_t requester, const PunchRequest& req) {
    const TraversalContext& c = *ctx;
    const std::optional<SessionEntry> from = c.replies.peers->entry(requester);
    if (!from || !from->session) {
        c.counters->count(TraversalDrop::RequestNoSession);
        return;
    }
    // A repeat of a request already answered gets the same answer again.
    if (auto seen = c.nat->rendezvous_answers.get(std::make_pair(requester, req.target));
        seen && seen->nonce == req.nonce && seen->expires_ns > monotonic_nanos()) {
        resend_answer(c, requester, req.target, *seen);
        return;
    }
    sweep_records(*c.nat, monotonic_nanos());
    if (!c.nat->requester_windows.allows(requester, c.config.rendezvous_window.as_nanos_saturating(),
                                         c.config.max_rendezvous_requests, monotonic_nanos())) {
        refuse(c, requester, req, PunchRejectReason::RateLimited);
        return;
    }
    const std::optional<SocketAddr> target_addr =
        c.capabilities ? advertised_reflex_addr(*c.capabilities, req.target) : std::nullopt;
    if (!target_addr) {
        refuse(c, requester, req, PunchRejectReason::TargetReflexUnknown);
        return;
    }
    const std::optional<SocketAddr> seen = direct_addr_of(*from);
    if (!seen || !same_host(*seen, req.own_addr)) {
        refuse(c, requester, req, PunchRejectReason::AddressMismatch);
        return;
    }
    const uint64_t now_ms = wall_micros() / 1000;
    const uint64_t lead_ms = c.config.punch_lead_time.as_nanos_saturating() / kNsPerMs;
    const uint64_t fire_at = now_ms > std::numeric_limits<uint64_t>::max() - lead_ms
                                 ? std::numeric_limits<uint64_t>::max()
                                 : now_ms + lead_ms;
    // The target is told the requester's observed IP with the port it stated.
    SocketAddr requester_addr = *seen;
    requester_addr.port = req.own_addr.port;
    const PunchIntroduce to_requester{req.target, *target_addr, fire_at};
    const PunchIntroduce to_target{requester, requester_addr, fire_at};
    if (!c.replies.peers->entry(req.target)) {
        refuse(c, requester, req, PunchRejectReason::TargetNotConnected);
        return;
    }
    // A blocked or partitioned side gets nothing, nor does the other.
    const auto a = reply_target(c.replies, requester);
    const auto t = reply_target(c.replies, req.target);
    if (!a || !t) return;
    RendezvousAnswer answer;
    answer.nonce = req.nonce;
    answer.to_requester = to_requester;
    answer.to_target = to_target;
    answer.expires_ns = deadline_after(c.config.punch_timeout);
    (void)c.nat->rendezvous_answers.insert(std::make_pair(requester, req.target), std::move(answer));
    if (spawn_pooled_reply(c.replies, *a, Bytes::from_vector(encode_rendezvous(to_requester)), SUBPROTOCOL_PUNCH)) {
        TraversalStats::bump(c.counters->introductions_sent);
    }
    if (spawn_pooled_reply(c.replies, *t, Bytes::from_vector(encode_rendezvous(to_target)), SUBPROTOCOL_PUNCH)) {
        TraversalStats::bump(c.counters->introductions_sent);
    }
    if (c.lifecycle && !c.lifecycle->scope().is_closed()) {
        (void)c.lifecycle->scope().spawn(
            repeat_introductions(ctx, requester, req.target, req.nonce, c.lifecycle->scope().token()));
    }
}

void send_ack(const TraversalContext& c, uint64_t coordinator, uint64_t peer) {
    if (reply(c, coordinator, encode_rendezvous(PunchAck{c.local_node_id, peer, 0}), SUBPROTOCOL_PUNCH)) {
        TraversalStats::bump(c.counters->acks_sent);
    }
}

void on_introduce(const std::shared_ptr<const TraversalContext>& ctx, uint64_t coordinator, const PunchIntroduce& in) {
    const TraversalContext& c = *ctx;
    // The coordinator repeating an introduction this node already punches
    // for: the PunchAck again once the other side's probe is in, else
    // nothing (the punch runs).
    if (auto live = c.nat->punch_records.get(in.peer);
        live && live->coordinator == coordinator && live->intro == in && live->expires_ns > monotonic_nanos()) {
        TraversalStats::bump(c.counters->repeats_answered);
        if (live->probed) send_ack(c, coordinator, in.peer);
        return;
    }
    // Our own request through this coordinator?
    std::optional<PendingRendezvous> mine;
    bool other_pending = false;
    c.nat->pending_rendezvous.entry(in.peer, [&](auto& e) {
        if (!e.occupied()) return;
        if (e.get().coordinator == coordinator) {
            mine = e.remove();
        } else {
            other_pending = true;
        }
    });
    if (mine) {
        (void)mine->outcome.send(RendezvousOutcome{in, PunchRejectReason::Unspecified});
        start_punch(ctx, coordinator, in, false, PunchSlot{});
        return;
    }
    if (other_pending) {
        c.counters->count(TraversalDrop::UnmatchedReply);
        return;
    }
    // Someone else's request names this node: the traversal request admission.
    if (c.capabilities) {
        if (auto advertised = advertised_reflex_addr(*c.capabilities, in.peer); advertised &&
                                                                                !same_host(*advertised, in.peer_addr)) {
            c.counters->count(TraversalDrop::IntroductionRefused);
            return;
        }
    }
    if (!c.nat->coordinator_windows.allows(coordinator, c.config.rendezvous_window.as_nanos_saturating(),
                                           c.config.max_punch_introductions, monotonic_nanos())) {
        c.counters->count(TraversalDrop::IntroductionRefused);
        return;
    }
    std::optional<PunchSlot> slot = take_punch_slot(c.nat->responder_punches, c.config.max_concurrent_punches);
    if (!slot) {
        c.counters->count(TraversalDrop::IntroductionRefused);
        return;
    }
    start_punch(ctx, coordinator, in, true, std::move(*slot));
}

void on_ack(const TraversalContext& c, uint64_t sender, const PunchAck& ack) {
    if (ack.to == c.local_node_id) {
        auto waiting = c.nat->pending_punch_notices.remove_if(
            ack.from, [&](const PendingPunchNotice& p) { return p.coordinator == sender; });
        if (!waiting) {
            c.counters->count(TraversalDrop::UnmatchedReply);
            return;
        }
        (void)waiting->ack.send(ack);
        return;
    }
    // As coordinator: only the side an ack speaks for may send it.
    if (ack.from != sender || !reply(c, ack.to, encode_rendezvous(ack), SUBPROTOCOL_PUNCH)) {
        c.counters->count(TraversalDrop::AckNotForwarded);
        return;
    }
    // That side holds its introduction: it need not be repeated to it.
    (void)c.nat->rendezvous_answers.write(std::make_pair(ack.from, ack.to),
                                          [](RendezvousAnswer& a) { a.requester_acked = true; });
    (void)c.nat->rendezvous_answers.write(std::make_pair(ack.to, ack.from),
                                          [](RendezvousAnswer& a) { a.target_acked = true; });
}

void on_reject(const TraversalContext& c, uint64_t sender, const PunchReject& rej) {
    auto waiting = c.nat->pending_rendezvous.remove_if(
        rej.target, [&](const PendingRendezvous& p) { return p.coordinator == sender && p.nonce == rej.nonce; });
    if (!waiting) {
        c.counters->count(TraversalDrop::UnmatchedReply);
        return;
    }
    (void)waiting->outcome.send(RendezvousOutcome{std::nullopt, rej.reason});
}

rt::Task<void> send_punch_probe(net::DatagramSender sender, SocketAddr peer, Bytes probe,
                                std::shared_ptr<TraversalCounters> counters) {
    net::PeerAddr dest = net::PeerAddr::udp(peer);
    auto send = sender.send_to(std::move(dest), std::move(probe));
    auto sent = co_await std::move(send);
    if (sent) TraversalStats::bump(counters->punch_probes_sent);
}

rt::Task<void> punch_probe_task(net::DatagramSender sender, SocketAddr peer, Bytes probe, uint64_t first_ms,
                                uint64_t window_ms, rt::CancellationToken cancelled,
                                std::shared_ptr<TraversalCounters> counters) {
    const auto start = std::chrono::steady_clock::now();
    for (const uint64_t extra : {uint64_t{0}, uint64_t{100}, uint64_t{250}}) {
        co_await rt::sleep_until(start + std::chrono::milliseconds(first_ms + extra));
        if (cancelled.is_cancelled()) co_return;
        co_await send_punch_probe(sender, peer, probe, counters);
    }
    for (;;) {
        if (cancelled.is_cancelled()) co_return;
        if (std::chrono::steady_clock::now() - start >= std::chrono::milliseconds(window_ms)) co_return;
        co_await send_punch_probe(sender, peer, probe, counters);
        co_await rt::sleep(std::chrono::nanoseconds(std::chrono::milliseconds(250)));
    }
}

// Whether this node reaches `peer` directly at `addr` now (the punched
// path carries a session): the acknowledgement has done its work.
bool reached_at(const TraversalContext& c, uint64_t peer, const SocketAddr& addr) {
    const std::optional<SessionEntry> e = c.replies.peers->entry(peer);
    return e && e->kind == PeerPathKind::Direct && e->addr == net::PeerAddr::udp(addr);
}

rt::Task<void> punch_ack_task(std::shared_ptr<const TraversalContext> ctx, uint64_t coordinator, uint64_t peer,
                              SocketAddr peer_addr, uint64_t attempt, rt::oneshot::Receiver<PunchProbe> probe,
                              PunchSlot slot, rt::CancellationToken cancelled) {
    auto wait = rt::timeout(ctx->config.punch_timeout, probe.recv());
    auto arrived = co_await std::move(wait);
    if (!arrived) {
        (void)ctx->nat->pending_punches.remove_if(peer_addr,
                                                  [&](const PendingPunch& p) { return p.attempt == attempt; });
        co_return;
    }
    if (!*arrived) co_return;  // replaced by a newer punch to the same address
    (void)ctx->nat->punch_records.write(peer, [&](PunchRecord& r) {
        if (r.attempt == attempt) r.probed = true;
    });
    // The acknowledgement is repeated until the punched path carries a
    // session, a newer punch replaces this one, or the punch timeout passed.
    const uint64_t until = deadline_after(ctx->config.punch_timeout);
    for (bool first = true;; first = false) {
        if (cancelled.is_cancelled() || reached_at(*ctx, peer, peer_addr)) break;
        send_ack(*ctx, coordinator, peer);
        if (!first) TraversalStats::bump(ctx->counters->repeats_sent);
        if (monotonic_nanos() >= until) break;
        auto next = co_await rt::select(rt::on_cancelled(cancelled), rt::on_sleep(repeat_every(ctx->config)));
        if (next.index() == 0) break;
    }
    slot.release();
}

}  // namespace

std::shared_ptr<const TraversalContext> make_traversal_context(const MeshNode& node) {
    auto ctx = std::make_shared<TraversalContext>();
    ctx->nat = node.nat();
    ctx->replies.peers = node.peers();
    ctx->replies.pooled = node.transport() ? node.transport()->pooled : nullptr;
    ctx->replies.blocked = node.inbound() ? node.inbound()->blocked : nullptr;
    ctx->replies.routing_value = static_cast<uint32_t>(node.core()->node_id);
    ctx->capabilities = node.capabilities() ? node.capabilities()->index : nullptr;
    if (node.transport()) ctx->sender = node.transport()->sender();
    ctx->lifecycle = node.lifecycle();
    ctx->counters = node.nat()->counters;
    ctx->local_node_id = node.core()->node_id;
    if (node.transport()) {
        ctx->bound = node.transport()->local_addr();
        if (node.transport()->router) ctx->routes = node.transport()->router->routes();
    }
    ctx->config = node.core()->config.traversal;
    return ctx;
}

NatClass advertised_nat_class(const CapabilityIndex& index, uint64_t peer) {
    for (const auto& entry : index.entries_of(peer)) {
        for (const auto& tag : entry.record.tags) {
            if (auto c = nat_class_from_tag(tag)) return *c;
        }
    }
    return NatClass::Unknown;
}

std::optional<SocketAddr> advertised_reflex_addr(const CapabilityIndex& index, uint64_t peer) {
    for (const auto& entry : index.entries_of(peer)) {
        if (entry.record.announced && entry.record.announced->reflex_addr) return entry.record.announced->reflex_addr;
    }
    return std::nullopt;
}

void on_reflex_probe_event(const std::shared_ptr<const TraversalContext>& ctx, uint64_t sender,
                           std::span<const uint8_t> event) {
    const TraversalContext& c = *ctx;
    if (event.empty()) {
        const std::optional<SessionEntry> entry = c.replies.peers->entry(sender);
        const std::optional<SocketAddr> seen = entry ? direct_addr_of(*entry) : std::nullopt;
        if (!seen) {
            c.counters->count(TraversalDrop::ProbeNotDirect);
            return;
        }
        const Addr19 body = encode_addr19(*seen);
        if (reply(c, sender, std::vector<uint8_t>(body.begin(), body.end()), SUBPROTOCOL_REFLEX_PROBE)) {
            TraversalStats::bump(c.counters->probe_replies_sent);
        }
        return;
    }
    const std::optional<SocketAddr> addr = decode_addr19(event);
    if (!addr) {
        c.counters->count(TraversalDrop::MalformedEvent);
        return;
    }
    auto waiting = c.nat->pending_reflex_probes.remove(sender);
    if (!waiting) {
        c.counters->count(TraversalDrop::UnmatchedReply);
        return;
    }
    (void)waiting->reply.send(*addr);
}

void on_rendezvous_event(const std::shared_ptr<const TraversalContext>& ctx, uint64_t sender,
                         std::span<const uint8_t> event) {
    const std::optional<RendezvousMessage> msg = decode_rendezvous(event);
    if (!msg) {
        ctx->counters->count(TraversalDrop::MalformedEvent);
        return;
    }
    struct Visit {
        const std::shared_ptr<const TraversalContext>& ctx;
        uint64_t sender;
        void operator()(const PunchRequest& m) const { on_request(ctx, sender, m); }
        void operator()(const PunchIntroduce& m) const { on_introduce(ctx, sender, m); }
        void operator()(const PunchAck& m) const { on_ack(*ctx, sender, m); }
        void operator()(const PunchReject& m) const { on_reject(*ctx, sender, m); }
    };
    std::visit(Visit{ctx, sender}, *msg);
}

namespace {

template <class OnEvent>
Admission traversal_arm(InboundSessionHandler& session, const InboundPacket& packet, OnEvent on_event) {
    const auto& ctx = session.parts().traversal;
    if (!ctx) {
        session.inbound().counters->count(InboundDrop::KindWithoutHandler);
        return Admission::Taken;
    }
    const uint64_t sender = session.parts().peer_node_id;
    if (sender == 0) {
        ctx->counters->count(TraversalDrop::ZeroSender);
        return Admission::Taken;
    }
    for (const Bytes& e : split_event_batch(packet.payload, packet.header.event_count)) {
        on_event(ctx, sender, std::span<const uint8_t>(e.data(), e.size()));
    }
    return Admission::Taken;
}

}  // namespace

Admission handle_reflex_probe_packet(InboundSessionHandler& session, const InboundPacket& packet,
                                     wire::ReliabilityMode&, bool) {
    return traversal_arm(session, packet, on_reflex_probe_event);
}

Admission handle_punch_packet(InboundSessionHandler& session, const InboundPacket& packet, wire::ReliabilityMode&,
                              bool) {
    return traversal_arm(session, packet, on_rendezvous_event);
}

bool complete_punch_probe(NatState& nat, const SocketAddr& from, std::span<const uint8_t> datagram) {
    const std::optional<PunchProbe> probe = decode_punch_probe(datagram);
    if (!probe) return false;
    auto waiting =
        nat.pending_punches.remove_if(from, [&](const PendingPunch& p) { return p.probe_id == probe->probe_id; });
    if (!waiting) {
        nat.counters->count(TraversalDrop::StaleProbe);
        return false;
    }
    TraversalStats::bump(nat.counters->punch_probes_matched);
    (void)waiting->probe.send(*probe);
    return true;
}

uint64_t punch_first_delay_ms(uint64_t fire_at_ms, uint64_t now_ms, uint64_t window_ms) noexcept {
    const uint64_t until = fire_at_ms > now_ms ? fire_at_ms - now_ms : 0;
    return std::min(until, window_ms);
}

void start_punch(const std::shared_ptr<const TraversalContext>& ctx, uint64_t coordinator, PunchIntroduce intro,
                 bool, PunchSlot slot) {
    const TraversalContext& c = *ctx;
    if (!reply_target(c.replies, coordinator)) return;
    if (c.replies.peers->partitioned.contains(net::PeerAddr::udp(intro.peer_addr))) return;
    if (!c.lifecycle || c.lifecycle->scope().is_closed()) return;

    auto [tx, rx] = rt::oneshot::channel<PunchProbe>();
    rt::CancellationToken cancelled = c.lifecycle->scope().token().child_token();
    const uint64_t attempt = c.nat->next_probe_id();
    auto replaced = c.nat->pending_punches.insert(intro.peer_addr,
                                                  PendingPunch{intro.peer, attempt, std::move(tx), cancelled});
    if (replaced) replaced->cancelled.cancel();

    const uint64_t window_ms = c.config.punch_timeout.as_nanos_saturating() / kNsPerMs;
    const uint64_t first_ms = punch_first_delay_ms(intro.fire_at_ms, wall_micros() / 1000, window_ms);
    const auto datagram = encode_punch_probe(c.local_node_id);
    auto probes = punch_probe_task(c.sender, intro.peer_addr, Bytes::copy_from(datagram), first_ms, window_ms,
                                   cancelled, c.counters);
    (void)c.lifecycle->scope().spawn(std::move(probes));
    PunchRecord record;
    record.coordinator = coordinator;
    record.intro = intro;
    record.attempt = attempt;
    // The record outlives the probing by one more punch timeout, the
    // longest a coordinator keeps repeating its introduction.
    record.expires_ns = deadline_after(c.config.punch_timeout.saturating_mul(2));
    sweep_records(*c.nat, monotonic_nanos());
    (void)c.nat->punch_records.insert(intro.peer, std::move(record));
    auto acks = punch_ack_task(ctx, coordinator, intro.peer, intro.peer_addr, attempt, std::move(rx), std::move(slot),
                               cancelled);
    (void)c.lifecycle->scope().spawn(std::move(acks));
}

}  // namespace zor::mesh
