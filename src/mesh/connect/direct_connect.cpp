#include "mesh/connect/direct_connect.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "bus/adapter.h"
#include "mesh/capability/capability_index.h"
#include "mesh/connect/traversal_arms.h"
#include "mesh/dispatch/dispatch.h"
#include "mesh/nat_state.h"
#include "mesh/peer_table.h"
#include "mesh/send/direct_send.h"
#include "mesh/send/send_context.h"
#include "net/routing_table.h"
#include "platform/random.h"
#include "rt/oneshot.h"
#include "rt/time.h"

namespace zor::mesh {

std::string_view traversal_path_text(TraversalPath p) noexcept {
    switch (p) {
        case TraversalPath::Direct: return "direct";
        case TraversalPath::Punched: return "punched";
        case TraversalPath::Relayed: return "relayed";
        case TraversalPath::Routed: return "routed";
        case TraversalPath::Failed: return "failed";
        case TraversalPath::Skipped: return "skipped";
    }
    return "failed";
}

namespace {

TraversalError not_reachable() { return TraversalError{TraversalErrorKind::PeerNotReachable, {}}; }

TraversalOutcome ended(TraversalPath path, PairAction action, std::string reason) {
    return TraversalOutcome{path, action, std::move(reason), std::nullopt};
}
TraversalOutcome failed(PairAction action, std::string reason, TraversalError error) {
    return TraversalOutcome{TraversalPath::Failed, action, std::move(reason), std::move(error)};
}

// A coordinator's (or relay's) address when the node reaches it directly.
std::optional<SocketAddr> direct_addr(const PeerTable& peers, uint64_t node) {
    const std::optional<SessionEntry> e = peers.entry(node);
    if (!e || e->kind != PeerPathKind::Direct) return std::nullopt;
    const SocketAddr* a = e->addr.udp_addr();
    return a ? std::optional<SocketAddr>(*a) : std::nullopt;
}

// True when the handshake was skipped because the peer's current path
// already runs through `addr`; an error text when the handshake failed.
rt::Task<Result<bool, TraversalError>> handshake_to(const DirectConnector& dc, SocketAddr addr, uint64_t peer,
                                                    std::array<uint8_t, 32> key) {
    const PeerTable& peers = *dc.ctx->replies.peers;
    if (peers.peer_is_at(peer, net::PeerAddr::udp(addr))) co_return true;
    auto shake = dc.handshake(addr, key, peer);
    auto done = co_await std::move(shake);
    if (!done) co_return Err(TraversalError{TraversalErrorKind::Transport, std::move(done.error())});
    co_return false;
}

// A direct handshake; afterwards, when a direct session to `addr` is in
// place (ours or the peer's own), the path index names the peer there.
rt::Task<Result<bool, TraversalError>> direct_handshake(const DirectConnector& dc, SocketAddr addr, uint64_t peer,
                                                        std::array<uint8_t, 32> key) {
    auto shake = handshake_to(dc, addr, peer, key);
    auto r = co_await std::move(shake);
    if (!r || *r) co_return r;
    PeerTable& peers = *dc.ctx->replies.peers;
    const net::PeerAddr path = net::PeerAddr::udp(addr);
    std::lock_guard lk(peers.stripe_of(peer));
    if (auto e = peers.entry(peer); e && e->kind == PeerPathKind::Direct && e->addr == path) {
        (void)peers.path_index.insert(path, peer);
    }
    co_return false;
}

std::string hex_id(uint64_t id) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(id));
    return buf;
}

rt::Task<TraversalOutcome> connect_routed(const DirectConnector& dc, PairAction action, uint64_t peer,
                                          std::array<uint8_t, 32> key, std::string why) {
    const TraversalContext& c = *dc.ctx;
    const std::optional<net::PeerAddr> hop = c.routes ? c.routes->lookup(peer) : std::nullopt;
    const SocketAddr* next = hop ? hop->udp_addr() : nullptr;
    if (!next) {
        const std::string text = bus::AdapterError::connection("connect_routed: no route to peer " + hex_id(peer)).display();
        co_return failed(action, std::move(why), TraversalError{TraversalErrorKind::Transport, text});
    }
    auto shake = handshake_to(dc, *next, peer, key);
    auto r = co_await std::move(shake);
    if (!r) co_return failed(action, std::move(why), std::move(r.error()));
    TraversalStats::bump(c.nat->stats->relay_fallbacks);
    co_return ended(TraversalPath::Routed, action, std::move(why));
}

rt::Task<TraversalOutcome> relay_fallback(const DirectConnector& dc, PairAction action, SocketAddr relay,
                                          uint64_t peer, std::array<uint8_t, 32> key, std::string why) {
    auto shake = handshake_to(dc, relay, peer, key);
    auto r = co_await std::move(shake);
    if (!r) co_return failed(action, std::move(why), std::move(r.error()));
    TraversalStats::bump(dc.ctx->nat->stats->relay_fallbacks);
    co_return ended(TraversalPath::Relayed, action, std::move(why));
}

rt::Task<TraversalOutcome> punch(const DirectConnector& dc, uint64_t peer, std::array<uint8_t, 32> key,
                                 uint64_t coordinator, SocketAddr relay) {
    const TraversalContext& c = *dc.ctx;
    NatState& nat = *c.nat;
    const PairAction action = PairAction::Punch;
    std::optional<SocketAddr> own = nat.reflex_addr();
    if (!own) own = c.bound;

    auto [tx, rx] = rt::oneshot::channel<PunchAck>();
    const uint64_t request_id = nat.next_probe_id();
    auto mine = [request_id](const PendingPunchNotice& p) { return p.request_id == request_id; };
    (void)nat.pending_punch_notices.insert(peer, PendingPunchNotice{coordinator, request_id, std::move(tx)});

    auto meet = rendezvous(dc.ctx, coordinator, peer, *own);
    auto met = co_await std::move(meet);
    if (!met) {
        (void)nat.pending_punch_notices.remove_if(peer, mine);
        rx.close();
        std::string why = met.error().kind == TraversalErrorKind::RendezvousRejected ? "rejected: " + met.error().text
                          : met.error().text == "no-introduction"                     ? "no-introduction"
                                                                                      : "rendezvous-failed";
        auto fallback = relay_fallback(dc, action, relay, peer, key, std::move(why));
        co_return co_await std::move(fallback);
    }
    TraversalStats::bump(nat.stats->punches_attempted);
    auto wait = rt::timeout(c.config.punch_timeout, rx.recv());
    auto acked = co_await std::move(wait);
    rx.close();
    if (!acked) {
        (void)nat.pending_punch_notices.remove_if(peer, mine);
        TraversalStats::bump(nat.stats->punch_timeouts);
        auto fallback = relay_fallback(dc, action, relay, peer, key, "ack-timeout");
        co_return co_await std::move(fallback);
    }
    if (!*acked) {
        auto fallback = relay_fallback(dc, action, relay, peer, key, "superseded");
        co_return co_await std::move(fallback);
    }
    auto shake = direct_handshake(dc, *met, peer, key);
    auto shaken = co_await std::move(shake);
    if (shaken) {
        TraversalStats::bump(nat.stats->punches_succeeded);
        co_return ended(TraversalPath::Punched, action, *shaken ? "already-connected" : "handshake-ok");
    }
    auto fallback = relay_fallback(dc, action, relay, peer, key, "punch-handshake-failed");
    co_return co_await std::move(fallback);
}

}  // namespace

rt::Task<Result<SocketAddr, TraversalError>> rendezvous(std::shared_ptr<const TraversalContext> ctx,
                                                        uint64_t coordinator, uint64_t target, SocketAddr own_addr) {
    NatState& nat = *ctx->nat;
    const std::optional<SocketAddr> at = direct_addr(*ctx->replies.peers, coordinator);
    if (!at) co_return Err(not_reachable());
    auto [tx, rx] = rt::oneshot::channel<RendezvousOutcome>();
    const uint64_t request_id = nat.next_probe_id();
    const uint32_t nonce = next_punch_nonce(nat.nonces);
    auto mine = [request_id](const PendingRendezvous& p) { return p.request_id == request_id; };
    (void)nat.pending_rendezvous.insert(target, PendingRendezvous{coordinator, request_id, nonce, std::move(tx)});

    SendContext send{ctx->replies.peers, ctx->sender, ctx->local_node_id, static_cast<uint32_t>(ctx->local_node_id)};
    const Bytes body = Bytes::from_vector(encode_rendezvous(PunchRequest{target, nonce, own_addr}));
    // The request goes out again, with the same bytes (the nonce makes a
    // repeat one request at the coordinator), every repeat interval until
    // an answer comes or the punch timeout passed.
    const auto started = std::chrono::steady_clock::now();
    const auto limit = ctx->config.punch_timeout.to_chrono();
    const auto step = std::max(std::chrono::nanoseconds(std::chrono::milliseconds(1)),
                               std::chrono::nanoseconds(ctx->config.repeat_interval.to_chrono()));
    std::optional<Result<RendezvousOutcome, rt::oneshot::RecvError>> answer;
    for (bool first = true;; first = false) {
        auto request = send_subprotocol(send, *at, SUBPROTOCOL_PUNCH, body);
        auto sent = co_await std::move(request);
        if (!sent && first) {
            (void)nat.pending_rendezvous.remove_if(target, mine);
            co_return Err(TraversalError{TraversalErrorKind::Transport, sent.error().display()});
        }
        if (!first) TraversalStats::bump(ctx->counters->repeats_sent);
        const auto elapsed = std::chrono::steady_clock::now() - started;
        if (elapsed >= limit) break;
        const auto wait_for = std::min<std::chrono::nanoseconds>(step, limit - elapsed);
        auto wait = rt::timeout(wait_for, rx.recv());
        auto got = co_await std::move(wait);
        if (got) {
            answer.emplace(std::move(*got));
            break;
        }
    }
    if (!answer) {
        (void)nat.pending_rendezvous.remove_if(target, mine);
        TraversalStats::bump(nat.stats->punch_timeouts);
        co_return Err(TraversalError{TraversalErrorKind::PunchFailed, "no-introduction"});
    }
    if (!*answer) co_return Err(TraversalError{TraversalErrorKind::PunchFailed, {}});  // superseded
    const RendezvousOutcome& outcome = **answer;
    if (!outcome.introduction) {
        TraversalStats::bump(nat.stats->punch_rejections);
        co_return Err(TraversalError{TraversalErrorKind::RendezvousRejected,
                                     std::string(reject_reason_text(outcome.refusal))});
    }
    co_return outcome.introduction->peer_addr;
}

PairAction connect_action(NatClass local, NatClass peer) noexcept {
    // A cone may filter by address and port: an open side's first datagram
    // would not get in, so the cone side is introduced and sends first.
    if (local == NatClass::Open && peer == NatClass::Cone) return PairAction::Punch;
    return pair_action(local, peer);
}

rt::Task<TraversalOutcome> connect_direct(DirectConnector dc, uint64_t peer, std::array<uint8_t, 32> key,
                                          uint64_t coordinator) {
    const TraversalContext& c = *dc.ctx;
    const NatClass peer_class = c.capabilities ? advertised_nat_class(*c.capabilities, peer) : NatClass::Unknown;
    const PairAction action = connect_action(c.nat->current_class(), peer_class);
    switch (action) {
        case PairAction::Direct: {
            const std::optional<SocketAddr> reflex =
                c.capabilities ? advertised_reflex_addr(*c.capabilities, peer) : std::nullopt;
            if (!reflex) co_return failed(action, "no-reflex", not_reachable());
            auto shake = direct_handshake(dc, *reflex, peer, key);
            auto r = co_await std::move(shake);
            if (r) co_return ended(TraversalPath::Direct, action, *r ? "already-connected" : "handshake-ok");
            auto routed = connect_routed(dc, action, peer, key, "direct-handshake-failed");
            co_return co_await std::move(routed);
        }
        case PairAction::Relay: {
            const std::optional<SocketAddr> relay = direct_addr(*c.replies.peers, coordinator);
            if (!relay) co_return failed(action, "no-coordinator", not_reachable());
            auto r = relay_fallback(dc, action, *relay, peer, key, "pair-blocked");
            co_return co_await std::move(r);
        }
        case PairAction::Punch: {
            const std::optional<SocketAddr> relay = direct_addr(*c.replies.peers, coordinator);
            if (!relay) co_return failed(action, "no-coordinator", not_reachable());
            auto r = punch(dc, peer, key, coordinator, *relay);
            co_return co_await std::move(r);
        }
    }
    co_return failed(action, "no-coordinator", not_reachable());
}

rt::Task<TraversalOutcome> connect_direct_auto(DirectConnector dc, uint64_t peer, std::array<uint8_t, 32> key) {
    const TraversalContext& c = *dc.ctx;
    const NatClass peer_class = c.capabilities ? advertised_nat_class(*c.capabilities, peer) : NatClass::Unknown;
    const PairAction action = connect_action(c.nat->current_class(), peer_class);
    std::optional<uint64_t> coordinator = 0;
    if (action != PairAction::Direct) {
        coordinator = pick_rendezvous_coordinator(c, peer, [] { return platform::random_u64(); });
        if (!coordinator) {
            TraversalStats::bump(c.nat->stats->rendezvous_no_relay);
            co_return failed(action, "no-coordinator", TraversalError{TraversalErrorKind::RendezvousNoRelay, {}});
        }
    }
    auto r = connect_direct(std::move(dc), peer, key, *coordinator);
    co_return co_await std::move(r);
}

std::optional<uint64_t> pick_rendezvous_coordinator(const TraversalContext& ctx, uint64_t target,
                                                    const std::function<uint64_t()>& random) {
    const PeerTable& peers = *ctx.replies.peers;
    const uint64_t self = ctx.local_node_id;
    if (ctx.routes) {
        if (auto hop = ctx.routes->lookup(target)) {
            if (auto r = peers.node_at(*hop); r && *r != target && *r != self && peers.entry(*r)) return *r;
        }
    }
    std::vector<uint64_t> candidates;
    peers.sessions.for_each([&](const uint64_t& id, const SessionEntry& e) {
        if (id == target || id == self) return;
        if (peers.node_at(e.addr) == id) candidates.push_back(id);
    });
    if (candidates.empty()) return std::nullopt;
    std::vector<uint64_t> capable;
    if (ctx.capabilities) {
        for (const uint64_t id : candidates) {
            auto tags = ctx.capabilities->node_tags(id);
            if (tags && std::find(tags->begin(), tags->end(), "relay-capable") != tags->end()) capable.push_back(id);
        }
    }
    const std::vector<uint64_t>& pool = capable.empty() ? candidates : capable;
    return pool[random() % pool.size()];
}

}  // namespace zor::mesh
