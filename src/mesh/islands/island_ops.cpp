// The node's island operations: publication, reservations, matching and
// claims, over the island folds of its CapabilityState.
#include <algorithm>

#include "base/duration.h"
#include "mesh/capability/capability_index.h"
#include "mesh/capability_state.h"
#include "mesh/dispatch/dispatch.h"
#include "mesh/fold_registry.h"
#include "mesh/islands/island_fold_handlers.h"
#include "mesh/islands/island_ops.h"
#include "mesh/islands/island_state.h"
#include "mesh/node.h"
#include "mesh/node_core.h"
#include "mesh/peer_table.h"
#include "mesh/send/direct_send.h"
#include "mesh/transport.h"
#include "rt/join_all.h"

namespace zor::mesh {
namespace {

using bus::AdapterError;

// Fold records travel as one message of this kind.
constexpr uint16_t kFoldSubprotocol = SUBPROTOCOL_ENTITY_HANDLER;

SendContext send_context_of(const MeshNode& node) {
    return SendContext{node.peers(), node.transport()->sender(), node.node_id(), static_cast<uint32_t>(node.node_id())};
}

rt::Task<bool> send_one(SendContext ctx, uint64_t node, Bytes record) {
    auto r = co_await send_subprotocol_to_session(std::move(ctx), node, kFoldSubprotocol, std::move(record));
    co_return r.has_value();
}

}  // namespace

bool host_entry_fits(const capability::CapabilityFoldRecord& record, const GangCriteria& criteria) {
    const auto carries = [&](const std::string& tag) {
        return std::find(record.tags.begin(), record.tags.end(), tag) != record.tags.end();
    };
    if (!std::all_of(criteria.tags_all.begin(), criteria.tags_all.end(), carries)) return false;
    if (!criteria.tags_any.empty() && !std::any_of(criteria.tags_any.begin(), criteria.tags_any.end(), carries)) {
        return false;
    }
    for (const auto& group : criteria.tag_groups_all) {
        if (!group.empty() && !std::any_of(group.begin(), group.end(), carries)) return false;
    }
    return !criteria.region || record.region == criteria.region;
}

HostFilter capability_host_filter(std::weak_ptr<const CapabilityIndex> weak) {
    return [weak = std::move(weak)](const GangCriteria& criteria) -> std::optional<HostSet> {
        HostSet hosts;
        const auto index = weak.lock();
        if (!index) return hosts;
        for (const auto& entry : index->entries()) {
            if (host_entry_fits(entry.record, criteria)) hosts.insert(entry.publisher);
        }
        return hosts;
    };
}

HostSet island_hosts(const IslandState& state, const GangCriteria& criteria) {
    std::optional<HostSet> hosts;
    if (auto filter = state.host_filter.load(); filter && *filter) {
        hosts = (*filter)(criteria);
    } else if (criteria.tags_all.empty() && criteria.tags_any.empty() && criteria.tag_groups_all.empty() &&
               !criteria.region) {
        hosts = std::nullopt;
    } else {
        hosts = HostSet{};
    }
    if (!hosts) {
        hosts.emplace();
        for (const auto& e : state.islands->entries()) hosts->insert(e.record.host);
    }
    if (auto excluded = state.excluded_hosts.load()) {
        for (uint64_t h : *excluded) hosts->erase(h);
    }
    return std::move(*hosts);
}

void install_island_folds(CapabilityState& caps, FoldRegistry& registry, size_t shards) {
    caps.islands = std::make_shared<IslandState>(shards);
    registry.register_handler(make_island_fold_handler(caps.islands->islands));
    registry.register_handler(make_reservation_fold_handler(caps.islands->reservations));
}

void install_island_host_filter(CapabilityState& caps) {
    if (caps.index && caps.islands) {
        caps.islands->host_filter.store(std::make_shared<HostFilter>(capability_host_filter(caps.index)));
    }
}

rt::Task<uint64_t> send_fold_record_to_peers(SendContext ctx, Bytes record) {
    // Directly addressed peers only: sessions behind a relay or a route are
    // not sent fold records.
    std::vector<uint64_t> nodes;
    ctx.peers->sessions.for_each([&](const uint64_t& node, const SessionEntry& e) {
        if (e.session && e.kind == PeerPathKind::Direct) nodes.push_back(node);
    });
    std::vector<rt::Task<bool>> sends;
    sends.reserve(nodes.size());
    for (uint64_t n : nodes) sends.push_back(send_one(ctx, n, record));
    const std::vector<bool> results = co_await rt::join_all(std::move(sends));
    co_return static_cast<uint64_t>(std::count(results.begin(), results.end(), true));
}

rt::Task<Result<uint64_t, AdapterError>> MeshNode::publish_island_topology(uint64_t id, std::vector<uint32_t> units,
                                                                         std::vector<std::string> capabilities,
                                                                         float load, uint32_t p50_latency_us) {
    IslandState& st = *capabilities_->islands;
    IslandTopology topology{id, std::move(units), core_->node_id, std::move(capabilities), load, p50_latency_us};
    const uint64_t now_us = wall_micros();
    const uint64_t seq = st.sequences->next_fold_seq(identity::kFoldKindIsland, id, now_us);
    auto signed_record = sign_island_topology(core_->identity, std::move(topology), seq, now_us);
    if (!signed_record) {
        co_return Err(AdapterError::connection("island: sign failed: " + signed_record.error().display()));
    }
    // The local fold's outcome is not reported: a refusal (a load that is
    // not finite, an id another host holds) does not stop the broadcast.
    (void)st.islands->apply_topology(signed_record->header, signed_record->payload, capability::FoldClock::now());
    Bytes wire = Bytes::from_vector(std::move(signed_record->wire));
    const uint64_t sent = co_await send_fold_record_to_peers(send_context_of(*this), std::move(wire));
    st.records_sent.fetch_add(sent, std::memory_order_relaxed);
    co_return sent;
}

rt::Task<Result<ReservationResult, AdapterError>> MeshNode::apply_island_reservation(IslandReservation reservation) {
    IslandState& st = *capabilities_->islands;
    const uint64_t now_us = wall_micros();
    const uint64_t seq = st.sequences->next_fold_seq(identity::kFoldKindReservation, reservation.island, now_us);
    auto signed_record = sign_island_reservation(core_->identity, std::move(reservation), seq, now_us);
    if (!signed_record) {
        co_return Err(AdapterError::connection("reservation: sign failed: " + signed_record.error().display()));
    }
    auto applied = st.reservations->apply_reservation(signed_record->header, signed_record->payload,
                                                      capability::FoldClock::now(), now_us);
    if (!applied) co_return Err(AdapterError::connection("reservation: apply failed: " + applied.error().display()));
    if (*applied == ApplyOutcome::Rejected) co_return ReservationResult::lost;
    Bytes wire = Bytes::from_vector(std::move(signed_record->wire));
    const uint64_t sent = co_await send_fold_record_to_peers(send_context_of(*this), std::move(wire));
    st.records_sent.fetch_add(sent, std::memory_order_relaxed);
    co_return ReservationResult::won;
}

rt::Task<Result<ReservationResult, AdapterError>> MeshNode::reserve_island(uint64_t island, uint64_t until_unix_us) {
    IslandReservation r{island, ReservationReserved{core_->node_id, until_unix_us}};
    co_return co_await apply_island_reservation(std::move(r));
}

rt::Task<Result<ReservationResult, AdapterError>> MeshNode::release_island(uint64_t island) {
    const std::optional<uint64_t> holder = capabilities_->islands->reservations->holder(island);
    if (!holder || *holder != core_->node_id) co_return ReservationResult::lost;
    IslandReservation r{island, ReservationReleased{}};
    co_return co_await apply_island_reservation(std::move(r));
}

std::vector<uint64_t> MeshNode::match_islands(const GangCriteria& criteria) const {
    const IslandState& st = *capabilities_->islands;
    const HostSet hosts = island_hosts(st, criteria);
    if (hosts.empty()) return {};
    return mesh::match_islands(*st.islands, hosts, HostSet{}, criteria);
}

rt::Task<Result<std::optional<uint64_t>, AdapterError>> MeshNode::claim_island(GangCriteria criteria,
                                                                            uint64_t until_unix_us) {
    const std::vector<uint64_t> matched = match_islands(criteria);
    for (const uint64_t id : matched) {
        auto r = co_await reserve_island(id, until_unix_us);
        if (!r) co_return Err(std::move(r.error()));
        if (*r == ReservationResult::won) co_return std::optional<uint64_t>(id);
    }
    co_return std::optional<uint64_t>();
}

}  // namespace zor::mesh
