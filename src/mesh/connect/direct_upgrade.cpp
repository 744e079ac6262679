#include "mesh/connect/direct_upgrade.h"
#include "base/saturating.h"

#include <algorithm>

#include "base/duration.h"
#include "mesh/capability/capability_index.h"
#include "mesh/connect/traversal_arms.h"
#include "mesh/lifecycle.h"
#include "mesh/nat_state.h"
#include "mesh/node.h"
#include "mesh/peer_table.h"
#include "net/peer_session.h"
#include "rt/select.h"
#include "rt/time.h"
#include "wire/reliability.h"

namespace zor::mesh {
namespace {

constexpr uint64_t kBusyDeferNs = kNanosPerSecond;
constexpr uint64_t kNoKeyRetryNs = 30 * kNanosPerSecond;

// The mesh's own subprotocol streams: a session that carries only these
// may be swapped under its traffic.
constexpr uint64_t kMeshStreams[] = {0x0400, 0x0401, 0x0500, 0x0600, 0x0700, 0x0701, 0x0702, 0x0800, 0x0801,
                                     0x0900, 0x0A00, 0x0A01, 0x0A02, 0x0B00, 0x0C00, 0x0C01, 0x0C02, 0x0C03,
                                     0x0C04, 0x0D00, 0x0D01, 0x0D02, 0x0E00, 0x0F00, 0x1000, 0x1100};

bool is_mesh_stream(uint64_t id) { return std::find(std::begin(kMeshStreams), std::end(kMeshStreams), id) != std::end(kMeshStreams); }

// Whether the peer's current path is a direct one the path index gives to it.
bool reached_directly(const PeerTable& peers, uint64_t peer, const SessionEntry& e) {
    return e.kind == PeerPathKind::Direct && peers.node_at(e.addr) == peer;
}

TraversalOutcome skipped(std::string reason) {
    return TraversalOutcome{TraversalPath::Skipped, PairAction::Direct, std::move(reason), std::nullopt};
}

}  // namespace

bool session_is_busy(const net::PeerSession& session) {
    bool busy = false;
    session.for_each_stream([&](uint64_t id, const std::shared_ptr<net::StreamState>& st) {
        if (busy) return;
        if (!is_mesh_stream(id)) {
            busy = true;
            return;
        }
        if (st && st->with_mode([](wire::ReliabilityMode& m) { return wire::has_unacked(m); })) busy = true;
    });
    return busy;
}

std::optional<std::array<uint8_t, 32>> known_static_key(const TraversalContext& ctx, uint64_t peer) {
    if (auto k = ctx.nat->peer_static_keys.get(peer)) return k;
    // The key a handshake this node initiated reported (a responder's
    // entry holds zeros: it never learns its initiator's).
    if (auto e = ctx.replies.peers->entry(peer)) {
        const std::array<uint8_t, 32> zero{};
        if (e->remote_static != zero) return e->remote_static;
    }
    if (!ctx.capabilities) return std::nullopt;
    for (const auto& entry : ctx.capabilities->entries_of(peer)) {
        if (entry.record.announced && entry.record.announced->noise_pubkey) return entry.record.announced->noise_pubkey;
    }
    return std::nullopt;
}

bool initiates_upgrade(const TraversalContext& ctx, uint64_t peer, bool peer_holds_our_key) {
    const bool we_hold = known_static_key(ctx, peer).has_value();
    if (we_hold != peer_holds_our_key) return we_hold;
    const bool local_public = ctx.nat->reflex_addr().has_value();
    const bool peer_public = ctx.capabilities && advertised_reflex_addr(*ctx.capabilities, peer).has_value();
    const NatClass peer_class = ctx.capabilities ? advertised_nat_class(*ctx.capabilities, peer) : NatClass::Unknown;
    return should_initiate_upgrade(ctx.local_node_id, peer, local_public, peer_public, ctx.nat->current_class(),
                                   peer_class);
}

std::vector<uint64_t> upgrade_scan(const TraversalContext& ctx, bool peer_holds_our_key, uint64_t now_ns) {
    const PeerTable& peers = *ctx.replies.peers;
    std::vector<uint64_t> candidates;
    peers.sessions.for_each([&](const uint64_t& id, const SessionEntry& e) {
        if (!reached_directly(peers, id, e) && ctx.nat->upgrades->due(id, now_ns)) candidates.push_back(id);
    });
    std::vector<uint64_t> claimed;
    for (const uint64_t id : candidates) {
        if (!initiates_upgrade(ctx, id, peer_holds_our_key)) continue;
        if (ctx.nat->upgrades->try_claim(id, now_ns)) claimed.push_back(id);
    }
    return claimed;
}

rt::Task<TraversalOutcome> direct_upgrade_peer(UpgradeDeps deps, uint64_t peer, [[maybe_unused]] UpgradeClaim claim) {
    // `claim` clears the record's in_flight however the attempt ends.
    const TraversalContext& c = *deps.ctx;
    NatState& nat = *c.nat;
    UpgradeSchedule& sched = *nat.upgrades;
    const std::optional<SessionEntry> entry = c.replies.peers->entry(peer);
    if (!entry || !entry->session) co_return skipped("gone");
    const uint64_t expected = entry->session->session_id();
    const uint64_t now = monotonic_nanos();
    if (reached_directly(*c.replies.peers, peer, *entry)) {
        sched.mark_direct(peer, now);
        co_return TraversalOutcome{TraversalPath::Direct, PairAction::Direct, "already-connected", std::nullopt};
    }
    if (session_is_busy(*entry->session)) {
        TraversalStats::bump(nat.stats->upgrades_deferred_busy);
        sched.defer_until(peer, saturating_add(now, kBusyDeferNs), now);
        co_return skipped("busy");
    }
    const NatClass peer_class = c.capabilities ? advertised_nat_class(*c.capabilities, peer) : NatClass::Unknown;
    const NatClass local_class = nat.current_class();
    if (auto skip = upgrade_skip_ns(local_class, peer_class, peer, c.local_node_id)) {
        sched.defer_until(peer, saturating_add(now, *skip), now);
        TraversalOutcome out = skipped("pair-blocked");
        out.action = pair_action(local_class, peer_class);
        co_return out;
    }
    const std::optional<std::array<uint8_t, 32>> key = known_static_key(c, peer);
    if (!key) {
        // Never a dial with a zero key: the peer would refuse it anyway.
        sched.defer_until(peer, saturating_add(now, kNoKeyRetryNs), now);
        co_return skipped("no-static-key");
    }
    const std::optional<SocketAddr> reflex =
        c.capabilities ? advertised_reflex_addr(*c.capabilities, peer) : std::nullopt;
    if (!reflex) {
        (void)sched.record_failure(peer, now, c.local_node_id);
        co_return TraversalOutcome{TraversalPath::Failed, PairAction::Direct, "no-reflex",
                                   TraversalError{TraversalErrorKind::PeerNotReachable, {}}};
    }
    if (entry->addr == net::PeerAddr::udp(*reflex)) {
        sched.mark_direct(peer, now);
        co_return TraversalOutcome{TraversalPath::Direct, PairAction::Direct, "already-connected", std::nullopt};
    }
    TraversalStats::bump(nat.stats->upgrades_attempted);
    const uint64_t attempts = std::max<uint64_t>(deps.handshake_retries, 1);
    std::string last_error;
    for (uint64_t n = 1; n <= attempts; ++n) {
        auto dial = deps.dial(*reflex, *key, peer, expected);
        auto r = co_await std::move(dial);
        if (r) {
            if (*r) {
                TraversalStats::bump(nat.stats->upgrades_succeeded);
                sched.mark_direct(peer, monotonic_nanos());
                co_return TraversalOutcome{TraversalPath::Direct, PairAction::Direct, "handshake-ok", std::nullopt};
            }
            last_error = "replaced";  // a reconnect changed the session meanwhile
            break;
        }
        last_error = std::move(r.error());
        if (n < attempts) co_await rt::sleep(std::chrono::nanoseconds(deps.retry_step.as_nanos_saturating() * n));
    }
    (void)sched.record_failure(peer, monotonic_nanos(), c.local_node_id);
    co_return TraversalOutcome{TraversalPath::Failed, PairAction::Direct, "direct-handshake-failed",
                               TraversalError{TraversalErrorKind::Transport, last_error}};
}

namespace {

// Records the attempt as cancelled unless it reached its outcome (the task
// is dropped at a suspension point when the node stops).
struct AttemptRecord {
    std::function<void(uint64_t, const TraversalOutcome&, uint64_t)> record;
    uint64_t peer = 0;
    uint64_t started = monotonic_nanos();
    bool done = false;
    uint64_t elapsed() const {
        const uint64_t now = monotonic_nanos();
        return now > started ? now - started : 0;
    }
    void finish(const TraversalOutcome& out) {
        done = true;
        if (record) record(peer, out, elapsed());
    }
    ~AttemptRecord() {
        if (done || !record) return;
        TraversalOutcome out{TraversalPath::Failed, PairAction::Direct, "cancelled",
                             TraversalError{TraversalErrorKind::PeerNotReachable, {}}};
        record(peer, out, elapsed());
    }
};

rt::Task<void> run_attempt(UpgradeDeps deps, uint64_t peer, UpgradeClaim claim,
                           std::function<void(uint64_t, const TraversalOutcome&, uint64_t)> record,
                           rt::CancellationToken stop) {
    AttemptRecord journal{std::move(record), peer};
    auto attempt = direct_upgrade_peer(std::move(deps), peer, std::move(claim));
    TraversalOutcome out = co_await std::move(attempt);
    if (stop.is_cancelled() && out.path == TraversalPath::Failed) out.reason = "cancelled";
    journal.finish(out);
}

}  // namespace

rt::Task<void> direct_upgrade_loop(std::shared_ptr<Lifecycle> lifecycle, std::shared_ptr<const TraversalContext> ctx,
                                   std::function<UpgradeDeps(const MeshNode&)> deps_of,
                                   std::function<void(uint64_t peer, const TraversalOutcome&, uint64_t elapsed_ns)> record) {
    const rt::CancellationToken stop = lifecycle->stop_token();
    const Duration tick = ctx->config.upgrade_tick;
    for (;;) {
        if (stop.is_cancelled()) co_return;
        std::optional<UpgradeDeps> deps;
        {
            const std::shared_ptr<MeshNode> node = lifecycle->self();
            if (!node) co_return;
            deps = deps_of(*node);
        }
        const bool peer_holds = deps->peer_holds_our_key;
        for (const uint64_t peer : upgrade_scan(*ctx, peer_holds, monotonic_nanos())) {
            UpgradeClaim claim(ctx->nat->upgrades, peer);
            (void)lifecycle->scope().spawn(run_attempt(*deps, peer, std::move(claim), record, stop));
        }
        deps.reset();
        auto next = co_await rt::select(rt::on_cancelled(stop), rt::on_sleep(tick));
        if (next.index() == 0) co_return;
    }
}

}  // namespace zor::mesh
