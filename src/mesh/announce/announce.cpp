// g++ 12 reports Asio's coroutine frame allocator as a mismatched new/delete
// pair in some coroutines of this file (a known false positive: both sides
// are awaitable_frame_base's own operators).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "mesh/announce/announce.h"

#include <chrono>
#include <utility>

#include "base/duration.h"
#include "mesh/announce/derived_tags.h"
#include "mesh/announce/fold_adapter.h"
#include "mesh/capability/peer_tags.h"
#include "mesh/capability_state.h"
#include "mesh/dispatch/dispatch.h"
#include "mesh/lifecycle.h"
#include "mesh/nat_state.h"
#include "mesh/node.h"
#include "mesh/node_core.h"
#include "mesh/org/announce_records.h"
#include "mesh/send/direct_send.h"
#include "mesh/transport.h"
#include "rt/select.h"
#include "rt/time.h"

namespace zor::mesh {

using bus::AdapterError;
using capability::CapabilityAnnouncement;
using capability::CapabilitySet;

AnnounceContext AnnounceContext::of(const MeshNode& node) {
    return AnnounceContext{node.core(),
                           node.capabilities()->announce,
                           node.nat(),
                           node.capabilities(),
                           node.lifecycle(),
                           SendContext{node.peers(), node.transport()->sender(), node.node_id(),
                                       static_cast<uint32_t>(node.node_id())},
                           node.core()->config.min_reannounce_interval,
                           node.org()};
}

rt::Task<std::optional<rt::SemaphorePermit>> take_announce_lock(const rt::Semaphore& lock, Duration budget,
                                                                Duration slice) {
    const uint64_t start = monotonic_nanos();
    const uint64_t budget_ns = budget.as_nanos_saturating();
    if (auto p = lock.try_acquire(1)) co_return std::move(*p);
    for (;;) {
        auto waited = co_await rt::timeout(slice, lock.acquire(1));
        if (waited && *waited) co_return std::move(**waited);
        const uint64_t now = monotonic_nanos();
        if (now - start >= budget_ns) co_return std::nullopt;
        if (auto p = lock.try_acquire(1)) co_return std::move(*p);
    }
}

AdapterError announce_lock_refusal(Duration budget) {
    return AdapterError::connection("announce: the announce lock was not obtainable within " + budget.debug() +
                                    "; refusing rather than blocking an exported call indefinitely");
}

PacingDecision decide_pacing(AnnouncePacing& p, uint64_t now_ns, uint64_t min_interval_ns, uint64_t service_generation,
                             bool force) {
    PacingDecision d;
    const uint64_t elapsed = p.last_sent && now_ns > *p.last_sent ? now_ns - *p.last_sent : 0;
    if (!p.last_sent || p.announced_service_generation < service_generation || force || elapsed >= min_interval_ns) {
        d.send_now = true;
        d.send_generation = ++p.send_generation;
        d.previous_last_sent = p.last_sent;
        p.last_sent = now_ns;
        return d;
    }
    if (!p.deferred_pending) {
        p.deferred_pending = true;
        d.schedule = true;
        d.deferral_seq = ++p.deferral_seq;
        d.delay_ns = min_interval_ns - elapsed;
    }
    return d;
}

namespace {

// Puts the last send time back when a send-now decision sent nothing and no
// later decision happened since.
void restore_last_sent(AnnounceState& st, uint64_t generation, std::optional<uint64_t> previous) {
    std::lock_guard lk(st.pacing_mu);
    if (st.pacing.send_generation == generation) st.pacing.last_sent = previous;
}

void note_broadcast(AnnounceState& st, uint64_t service_generation) {
    std::lock_guard lk(st.pacing_mu);
    if (st.pacing.announced_service_generation < service_generation) {
        st.pacing.announced_service_generation = service_generation;
    }
}

// The send of one prepared payload to one peer: the announcement, then
// every scoped record behind its version byte 1 and hop byte 0.
rt::Task<void> send_payload_to(SendContext send, uint64_t peer, const BroadcastPayload& payload) {
    // Every task is made in its own statement: g++ 12 destroys temporaries
    // built inside a co_await expression twice.
    auto first = send_subprotocol_to_session(send, peer, SUBPROTOCOL_CAPABILITY_ANNOUNCE, payload.announcement);
    (void)co_await std::move(first);
    for (const Bytes& record : payload.scoped_records) {
        BytesMut framed(record.size() + 2);
        framed.push(1);  // version
        framed.push(0);  // hop count
        framed.append(record.span());
        auto next = send_subprotocol_to_session(send, peer, SUBPROTOCOL_ORG_SCOPED_ANNOUNCE, framed.freeze());
        (void)co_await std::move(next);
    }
}

}  // namespace

std::optional<BroadcastPayload> prepare_announcement_broadcast(const AnnounceContext& ctx, uint64_t /*now_secs*/) {
    // The owner-certificate refresh of the stored record belongs here once
    // nodes carry owner certificates; without one the stored record is
    // sent as it is, unless the served services moved on since its build.
    auto last = ctx.state->last.load();
    if (!last) return std::nullopt;
    if (ctx.state->services->generation() != last->service_generation) return std::nullopt;
    const std::string json = last->record.serialize();
    // Scoped records built from an authority or a grant-audience map that
    // has been replaced since are not sent again.
    if (!last->scoped_records.empty() && ctx.org &&
        !org_part_is_current(*ctx.org, last->org_authority, last->org_grant_audiences)) {
        return BroadcastPayload{Bytes::copy_from(json), {}, last->service_generation};
    }
    return BroadcastPayload{Bytes::copy_from(json), last->scoped_records, last->service_generation};
}

rt::Task<void> broadcast_announcement(AnnounceContext ctx, BroadcastPayload payload) {
    std::vector<uint64_t> peers;
    ctx.send.peers->sessions.for_each([&](const uint64_t& id, const SessionEntry&) { peers.push_back(id); });
    for (const uint64_t peer : peers) {
        auto one = send_payload_to(ctx.send, peer, payload);
        co_await std::move(one);
    }
    ctx.state->broadcasts.fetch_add(1, std::memory_order_relaxed);
}

rt::Task<void> send_own_announcement(AnnounceContext ctx, uint64_t peer_node_id) {
    auto payload = prepare_announcement_broadcast(ctx, wall_secs());
    if (!payload) co_return;
    auto one = send_payload_to(ctx.send, peer_node_id, *payload);
    co_await std::move(one);
}

rt::Task<Result<AnnounceOutcome, AdapterError>> announce(AnnounceContext ctx, Duration ttl,
                                                         std::optional<CapabilitySet> caps, bool force) {
    AnnounceState& st = *ctx.state;
    auto permit = co_await take_announce_lock(st.lock, kAnnounceLockBudget, kAnnounceLockSlice);
    if (!permit) co_return Err(announce_lock_refusal(kAnnounceLockBudget));
    st.builds.fetch_add(1, std::memory_order_relaxed);
    const MeshNodeConfig& cfg = ctx.core->config;

    const uint64_t service_generation = st.services->generation();
    CapabilitySet working;
    if (caps) {
        {
            std::unique_lock lk(st.current_mu);
            st.current = *caps;
        }
        working = std::move(*caps);
    } else {
        std::shared_lock lk(st.current_mu);
        if (st.current) working = *st.current;
    }

    const std::vector<std::string> same_org_services = st.services->with_access(ServiceAccess::SameOrg);
    const std::vector<std::string> granted_services = st.services->with_access(ServiceAccess::Granted);
    std::vector<std::string> protected_services = same_org_services;
    protected_services.insert(protected_services.end(), granted_services.begin(), granted_services.end());
    add_service_tags(working, st.services->with_access(ServiceAccess::Public), protected_services);
    if (st.tools->count() > 0) add_own_tools(working, *st.tools->snapshot());
    if (cfg.announce_stream_ack_ranges) insert_tag(working, kStreamAckRangesTag);

    const uint64_t version = st.version.fetch_add(1, std::memory_order_acq_rel) + 1;

    std::optional<SocketAddr> reflex;
    {
        std::lock_guard lk(ctx.nat->lock);
        set_nat_tag(working, ctx.nat->nat_class.load(std::memory_order_acquire));
        reflex = ctx.nat->reflex_addr();
    }
    st.local.store(working);

    // The public record. Owner certificates and scoped records come with
    // organisations; until then neither is set.
    CapabilityAnnouncement record;
    record.node_id = ctx.core->node_id;
    record.entity_id = ctx.core->identity.entity_id();
    record.version = version;
    record.timestamp_ns = wall_nanos();
    record.ttl_secs = announcement_ttl_secs(ttl);
    record.hop_count = 0;
    record.reflex_addr = reflex;
    if (cfg.announce_noise_pubkey) record.noise_pubkey = ctx.core->static_keys.public_key;
    record.capabilities = std::move(working);
    // The owner certificate, when the node's authority vouches for it now,
    // and the sealed records of its protected services for each audience.
    std::vector<Bytes> scoped_records;
    std::shared_ptr<const void> org_authority, org_grant_audiences;
    if (ctx.org) {
        auto part = announcement_org_part(*ctx.org, ctx.core->identity, same_org_services, granted_services, version,
                                          wall_secs(), record.ttl_secs);
        if (part.owner_cert) record.owner_cert = capability::OwnerCert::from_bytes(part.owner_cert->to_bytes());
        for (auto& r : part.scoped_records) scoped_records.push_back(Bytes::copy_from(std::span<const uint8_t>(r)));
        org_authority = std::move(part.authority);
        org_grant_audiences = std::move(part.grant_audiences);
    }
    record.sign(ctx.core->identity);

    // The record the node folds for itself also lists its protected
    // services, so its own searches find them.
    if (!protected_services.empty()) {
        CapabilityAnnouncement full = record;
        for (const auto& name : protected_services) {
            if (auto t = capability::Tag::parse("zrpc:" + name)) full.capabilities.tags.insert(std::move(*t));
        }
        full.timestamp_ns = wall_nanos();
        full.sign(ctx.core->identity);
        fold_announcement(*ctx.capabilities, ctx.org.get(), full, true);
    } else {
        fold_announcement(*ctx.capabilities, ctx.org.get(), record, true);
    }

    st.last.store(std::make_shared<const LastAnnouncement>(LastAnnouncement{std::move(record), std::move(scoped_records), service_generation,
                                                                 std::move(org_authority), std::move(org_grant_audiences)}));

    PacingDecision decision;
    {
        std::lock_guard lk(st.pacing_mu);
        decision = decide_pacing(st.pacing, monotonic_nanos(), ctx.min_interval.as_nanos_saturating(),
                                 service_generation, force);
    }
    permit.reset();  // the announce lock

    if (!decision.send_now) {
        if (decision.schedule) schedule_deferred_broadcast(ctx, decision.delay_ns, decision.deferral_seq);
        co_return AnnounceOutcome::Deferred;
    }
    auto payload = prepare_announcement_broadcast(ctx, wall_secs());
    if (!payload) {
        restore_last_sent(st, decision.send_generation, decision.previous_last_sent);
        co_return AnnounceOutcome::NotSent;
    }
    const uint64_t carried = payload->service_generation;
    auto sending = broadcast_announcement(ctx, std::move(*payload));
    co_await std::move(sending);
    note_broadcast(st, carried);
    co_return AnnounceOutcome::Sent;
}

rt::Task<Result<AnnounceOutcome, AdapterError>> announce_with_retries(AnnounceContext ctx, Duration ttl,
                                                                      std::optional<CapabilitySet> caps, bool force) {
    for (int attempt = 0; attempt < kAnnounceAttempts; ++attempt) {
        // Only the first attempt carries the set; the task is made in its
        // own statement (a temporary built inside a co_await expression is
        // destroyed twice by g++ 12).
        std::optional<CapabilitySet> given;
        if (attempt == 0) given = std::move(caps);
        auto once = announce(ctx, ttl, std::move(given), attempt == 0 ? force : true);
        auto r = co_await std::move(once);
        if (!r || *r != AnnounceOutcome::NotSent) co_return r;
    }
    co_return AnnounceOutcome::NotSent;
}

rt::Task<Result<AnnounceOutcome, AdapterError>> reannounce_capabilities(AnnounceContext ctx, Duration ttl,
                                                                        std::optional<CapabilitySet> caps) {
    return announce_with_retries(std::move(ctx), ttl, std::move(caps), false);
}

rt::Task<void> refresh_announcement(AnnounceContext ctx) {
    if (ctx.lifecycle->shutting_down()) co_return;
    auto again = reannounce_capabilities(std::move(ctx), kDefaultAnnounceTtl);
    (void)co_await std::move(again);
}

namespace {

rt::Task<void> deferred_broadcast(AnnounceContext ctx, uint64_t delay_ns, uint64_t seq) {
    const rt::CancellationToken stop = ctx.lifecycle->stop_token();
    auto woke = co_await rt::select(rt::on_cancelled(stop), rt::on_sleep(Duration::from_nanos(delay_ns)));
    if (woke.index() == 0 || stop.is_cancelled()) co_return;
    AnnounceState& st = *ctx.state;
    std::optional<uint64_t> previous;
    uint64_t generation;
    {
        std::lock_guard lk(st.pacing_mu);
        if (!st.pacing.deferred_pending || st.pacing.deferral_seq != seq) co_return;
        st.pacing.deferred_pending = false;
        generation = ++st.pacing.send_generation;
        previous = st.pacing.last_sent;
        st.pacing.last_sent = monotonic_nanos();
    }
    auto payload = prepare_announcement_broadcast(ctx, wall_secs());
    if (payload) {
        const uint64_t carried = payload->service_generation;
        auto sending = broadcast_announcement(ctx, std::move(*payload));
        co_await std::move(sending);
        note_broadcast(st, carried);
        co_return;
    }
    restore_last_sent(st, generation, previous);
    auto rebuild = announce_with_retries(ctx, kDefaultAnnounceTtl, std::nullopt, true);
    (void)co_await std::move(rebuild);
}

}  // namespace

void schedule_deferred_broadcast(const AnnounceContext& ctx, uint64_t delay_ns, uint64_t seq) {
    if (ctx.lifecycle->shutting_down()) {
        std::lock_guard lk(ctx.state->pacing_mu);
        ctx.state->pacing.deferred_pending = false;
        return;
    }
    (void)ctx.lifecycle->scope().spawn(deferred_broadcast(ctx, delay_ns, seq));
}

}  // namespace zor::mesh
