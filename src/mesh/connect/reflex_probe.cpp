#include "mesh/connect/reflex_probe.h"

#include <vector>

#include "base/duration.h"
#include "mesh/connect/traversal_arms.h"
#include "mesh/dispatch/dispatch.h"
#include "mesh/nat_state.h"
#include "mesh/peer_table.h"
#include "mesh/send/direct_send.h"
#include "mesh/send/send_context.h"
#include "rt/join_all.h"
#include "rt/oneshot.h"
#include "rt/time.h"

namespace zor::mesh {
namespace {

// Clears the sweep flag however the sweep ends (completed, returned early,
// or dropped while it waits for its probes).
struct SweepFlag {
    std::shared_ptr<NatState> nat;
    ~SweepFlag() { nat->sweep_in_progress.store(false, std::memory_order_release); }
};

rt::Task<std::optional<SocketAddr>> probe_for_sweep(std::shared_ptr<const TraversalContext> ctx, uint64_t peer) {
    auto probe = probe_reflex(std::move(ctx), peer);
    auto r = co_await std::move(probe);
    if (!r) co_return std::nullopt;
    co_return *r;
}

}  // namespace

rt::Task<Result<SocketAddr, TraversalError>> probe_reflex(std::shared_ptr<const TraversalContext> ctx, uint64_t peer) {
    const std::optional<SessionEntry> entry = ctx->replies.peers->entry(peer);
    const SocketAddr* direct = entry ? entry->addr.udp_addr() : nullptr;
    if (!entry || entry->kind != PeerPathKind::Direct || !direct) {
        co_return Err(TraversalError{TraversalErrorKind::PeerNotReachable, {}});
    }
    const SocketAddr addr = *direct;
    NatState& nat = *ctx->nat;
    auto [tx, rx] = rt::oneshot::channel<SocketAddr>();
    const uint64_t probe_id = nat.next_probe_id();
    // A probe already waiting for this peer loses its sender: it ends now.
    (void)nat.pending_reflex_probes.insert(peer, PendingReflexProbe{probe_id, std::move(tx)});
    auto mine = [probe_id](const PendingReflexProbe& p) { return p.probe_id == probe_id; };

    SendContext send{ctx->replies.peers, ctx->sender, ctx->local_node_id, static_cast<uint32_t>(ctx->local_node_id)};
    auto request = send_subprotocol(std::move(send), addr, SUBPROTOCOL_REFLEX_PROBE, Bytes{});
    auto sent = co_await std::move(request);
    if (!sent) {
        (void)nat.pending_reflex_probes.remove_if(peer, mine);
        co_return Err(TraversalError{TraversalErrorKind::Transport, sent.error().display()});
    }
    auto wait = rt::timeout(ctx->config.reflex_probe_timeout, rx.recv());
    auto answer = co_await std::move(wait);
    if (!answer) {
        (void)nat.pending_reflex_probes.remove_if(peer, mine);
        co_return Err(TraversalError{TraversalErrorKind::ReflexTimeout, {}});
    }
    if (!*answer) co_return Err(TraversalError{TraversalErrorKind::ReflexTimeout, {}});  // replaced
    co_return **answer;
}

rt::Task<bool> reclassify_nat(std::shared_ptr<const TraversalContext> ctx, SocketAddr bound) {
    const std::shared_ptr<NatState> nat = ctx->nat;
    if (nat->sweep_in_progress.exchange(true, std::memory_order_acq_rel)) co_return false;
    SweepFlag flag{nat};
    if (nat->override_active.load(std::memory_order_acquire)) co_return false;

    std::vector<uint64_t> peers;
    ctx->replies.peers->sessions.for_each([&](const uint64_t& id, const SessionEntry&) { peers.push_back(id); });
    if (peers.size() < 2) co_return false;

    std::vector<rt::Task<std::optional<SocketAddr>>> probes;
    probes.reserve(peers.size());
    for (const uint64_t p : peers) probes.push_back(probe_for_sweep(ctx, p));
    auto all = rt::timeout(ctx->config.sweep_timeout, rt::join_all(std::move(probes)));
    auto answers = co_await std::move(all);
    if (!answers) co_return false;  // the sweep's deadline passed: nothing applied

    std::vector<NatObservation> observations;
    std::optional<SocketAddr> last;
    for (size_t i = 0; i < peers.size(); ++i) {
        const auto& seen = (*answers)[i];
        if (!seen) continue;
        observations.push_back(NatObservation{peers[i], *seen});
        last = *seen;
    }
    const NatClass measured = classify_observations(bound, observations);
    (void)nat->apply_reclassification(measured, last, observations.size(), monotonic_nanos());
    co_return true;
}

}  // namespace zor::mesh
