// g++ 12 reports Asio's coroutine frame allocator as a mismatched new/delete
// pair in some coroutines of this file (a known false positive: both sides
// are awaitable_frame_base's own operators).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "mesh/announce/announce_loops.h"

#include <functional>
#include <string>
#include <vector>

#include "mesh/announce/intake_tables.h"
#include "mesh/capability_state.h"
#include "mesh/dispatch/dispatch.h"
#include "mesh/lifecycle.h"
#include "mesh/loops/periodic.h"
#include "mesh/node.h"
#include "mesh/node_core.h"
#include "mesh/send/direct_send.h"
#include "mesh/nat_state.h"
#include "rt/select.h"
#include "rt/time.h"

namespace zor::mesh {

bool nat_reclassification_due(bool override_active, const std::optional<std::optional<SocketAddr>>& classified_at,
                              const std::optional<SocketAddr>& current) {
    if (override_active || !classified_at || !current) return false;
    return !*classified_at || **classified_at != *current;
}

rt::Task<void> reannounce_loop(AnnounceContext ctx, Duration period, Duration ttl) {
    const rt::CancellationToken stop = ctx.lifecycle->stop_token();
    // Named before the co_await: g++ 12 destroys a closure built inside a
    // co_await expression twice.
    std::function<rt::Task<void>()> pass = [ctx, ttl]() -> rt::Task<void> {
        // NAT classification is re-run first when the reflexive address
        // moved away from the one the last sweep saw.
        if (ctx.nat) {
            std::optional<std::optional<SocketAddr>> classified;
            {
                std::lock_guard lk(ctx.nat->lock);
                classified = ctx.nat->classified_at;
            }
            const bool pinned = ctx.nat->override_active.load(std::memory_order_acquire);
            if (nat_reclassification_due(pinned, classified, ctx.nat->reflex_addr())) {
                if (auto node = ctx.lifecycle->self()) {
                    auto sweep = node->reclassify_nat();
                    co_await std::move(sweep);
                }
            }
        }
        auto again = reannounce_capabilities(ctx, ttl);
        (void)co_await std::move(again);
    };
    auto loop = loops::run_periodic(stop, period, std::move(pass));
    co_await std::move(loop);
}

rt::Task<void> registry_change_reannounce_loop(AnnounceContext ctx, rt::watch::Receiver<uint64_t> changes,
                                               Duration debounce, Duration ttl, BeaconBurstInputs bursts) {
    const rt::CancellationToken stop = ctx.lifecycle->stop_token();
    if (is_switched_off(debounce)) {
        co_await stop.cancelled();
        co_return;
    }
    for (;;) {
        if (stop.is_cancelled()) co_return;
        auto changed = co_await rt::select(rt::on_cancelled(stop), rt::on_changed(changes));
        if (changed.index() == 0) co_return;
        if (!std::get<1>(changed)) co_return;  // the registries are gone
        auto settled = co_await rt::select(rt::on_cancelled(stop), rt::on_sleep(debounce));
        if (settled.index() == 0) co_return;
        // Every change up to here is answered by this one re-announcement.
        (void)changes.borrow_and_update();
        auto again = reannounce_capabilities(ctx, ttl);
        (void)co_await std::move(again);
        (void)schedule_beacon_burst(bursts, 0);
    }
}

rt::Task<void> announce_table_sweep(std::shared_ptr<CapabilityState> caps, Duration seen_lifetime,
                                    rt::CancellationToken stop, Duration period) {
    std::function<rt::Task<void>()> pass = [caps, seen_lifetime]() -> rt::Task<void> {
        caps->announcement_seen->sweep(monotonic_nanos(), seen_lifetime.as_nanos_saturating());
        caps->relayed_announcements->sweep(wall_nanos(), monotonic_nanos());
        co_return;
    };
    auto loop = loops::run_periodic(std::move(stop), period, std::move(pass));
    co_await std::move(loop);
}

rt::Task<void> sync_announcements_to_peer(SendContext send, std::shared_ptr<RelayedAnnouncements> relayed,
                                          uint64_t peer, Duration first, Duration second) {
    for (const Duration delay : {first, second}) {
        co_await rt::sleep(delay);
        const std::vector<std::string> texts = relayed->unexpired_json(peer, wall_nanos(), monotonic_nanos());
        if (texts.empty()) continue;
        if (!send.peers->entry(peer)) continue;
        for (const std::string& json : texts) {
            auto one = send_subprotocol_to_session(send, peer, SUBPROTOCOL_CAPABILITY_ANNOUNCE, Bytes::copy_from(json));
            (void)co_await std::move(one);
        }
    }
}

namespace {

rt::Task<void> greet_new_peer(AnnounceContext ctx, std::shared_ptr<RelayedAnnouncements> relayed, uint64_t peer,
                              bool replay) {
    auto own = send_own_announcement(ctx, peer);
    co_await std::move(own);
    if (replay) (void)ctx.lifecycle->scope().spawn(sync_announcements_to_peer(ctx.send, std::move(relayed), peer));
}

}  // namespace

rt::Task<void> announce_to_new_peer(const MeshNode& node, uint64_t peer, bool replay) {
    return greet_new_peer(AnnounceContext::of(node), node.capabilities()->relayed_announcements, peer, replay);
}

}  // namespace zor::mesh

namespace zor::mesh::loops {

rt::Task<void> make_reannounce_loop(const MeshNode& node, rt::CancellationToken) {
    const MeshNodeConfig& cfg = node.core()->config;
    return reannounce_loop(AnnounceContext::of(node), cfg.reannounce_interval, periodic_reannounce_lifetime(cfg));
}

rt::Task<void> make_registry_change_reannounce_loop(const MeshNode& node, rt::CancellationToken) {
    const MeshNodeConfig& cfg = node.core()->config;
    // Subscribed here, when the node starts, not when the task first runs:
    // a change made right after start is never taken for one already seen.
    auto ctx = AnnounceContext::of(node);
    auto changes = ctx.state->change->subscribe();
    return registry_change_reannounce_loop(std::move(ctx), std::move(changes), cfg.reannounce_debounce,
                                           change_reannounce_lifetime(cfg), beacon_burst_inputs(node));
}

rt::Task<void> make_announce_table_sweep(const MeshNode& node, rt::CancellationToken stop) {
    return announce_table_sweep(node.capabilities(), node.core()->config.timings.announcement_seen_lifetime,
                                std::move(stop));
}

}  // namespace zor::mesh::loops
