#include "mesh/sensing/wiring.h"

#include "capability/filter.h"
#include "mesh/capability/capability_index.h"
#include "mesh/capability_state.h"
#include "mesh/inbound.h"
#include "mesh/liveness.h"
#include "net/router.h"
#include "net/routing_table.h"
#include "mesh/peer_table.h"
#include "mesh/node.h"
#include "mesh/node_core.h"
#include "mesh/peer_identity.h"
#include "mesh/route/pingwave.h"
#include "mesh/routing.h"
#include "mesh/send/pooled_reply.h"
#include "mesh/announce/announce_state.h"
#include "mesh/route/proximity_graph.h"
#include "mesh/rpc_state.h"
#include "mesh/sensing/candidates.h"
#include "mesh/sensing/node_ops.h"
#include "mesh/sensing/plan_ops.h"
#include "mesh/sensing/replan.h"
#include "mesh/sensing/org_audience.h"
#include "mesh/sensing/org_hooks.h"
#include "mesh/sensing_state.h"
#include "mesh/transport.h"

namespace zor::mesh {

void install_sensing(SensingState& st, const NodeCore& core) {
    const MeshNodeConfig& cfg = core.config;
    st.enabled = cfg.sensing_enabled;
    st.sensing_lease = cfg.sensing_lease;
    st.continuity_miss_count = cfg.continuity_grace_intervals;
    st.max_streams_per_subscriber = cfg.sensing_table_capacity;
    st.table = sensing::SensingTable(cfg.sensing_table_capacity);
    st.audience_id = cfg.sensing_key.value_or(core.identity.entity_id().bytes);
    if (!cfg.sensing_enabled) return;
    st.plans = std::make_shared<sensing::SensingPlans>();
    st.lookup_pacing = std::make_shared<sensing::InterestLookupPacing>();
    st.provider.engine.emplace(cfg.sensing_table_capacity, cfg.continuity_grace_intervals);
    if (cfg.sensing_epoch) st.scheduler.emplace(effective_sensing_window(cfg), core.node_id, *cfg.sensing_epoch);
}

std::shared_ptr<const sensing::SensingNode> make_sensing_node(const MeshNode& node) {
    if (!node.sensing() || !node.sensing()->enabled || !node.core()) return nullptr;
    auto n = std::make_shared<sensing::SensingNode>();
    n->state = node.sensing();
    n->local_node_id = node.node_id();
    n->keypair = node.core()->identity;
    const MeshNodeConfig& cfg = node.core()->config;
    n->targets = sensing::SensingTargetConfig{cfg.sensing_default_targets, cfg.sensing_standby_targets,
                                              cfg.sensing_max_targets, cfg.sensing_max_all_targets};
    const identity::EntityId own = node.core()->identity.entity_id();
    const uint64_t local = node.node_id();
    // An origin's entity: a peer's bound entity, else the entity its signed
    // announcement names (checked against the node id it derives).
    n->entity_of = [ids = node.peer_identity(), caps = node.capabilities(), own,
                    local](uint64_t id) -> std::optional<identity::EntityId> {
        if (id == local) return own;
        if (ids) {
            if (auto e = ids->entities.get(id)) return e;
        }
        if (caps && caps->relayed_announcements) {
            if (auto copy = caps->relayed_announcements->get(id)) {
                const identity::EntityId& e = copy->announcement.entity_id;
                if (identity::derive_node_id(e) == id) return e;
            }
        }
        return std::nullopt;
    };
    n->org = make_sensing_org_hooks(node.org(), n->entity_of);
    if (auto ids = node.peer_identity()) n->strikes = ids->peer_backoff;
    // The nodes whose folded capabilities offer the name (read off the fold
    // first; every other table is read after its lock is released).
    sensing::SensingCandidateSources src;
    src.local_node_id = local;
    src.local_entity = own.bytes;
    src.fleet_root = cfg.sensing_owner_root;
    src.entity_of = [entity_of = n->entity_of](uint64_t id) -> std::optional<sensing::Id32> {
        auto e = entity_of(id);
        return e ? std::optional(e->bytes) : std::nullopt;
    };
    src.has_path = [peers = std::weak_ptr<PeerTable>(node.peers()),
                    routes = node.transport() && node.transport()->router
                                 ? std::weak_ptr<net::RoutingTable>(node.transport()->router->routes())
                                 : std::weak_ptr<net::RoutingTable>()](uint64_t id) {
        if (auto p = peers.lock(); p && p->entry(id)) return true;
        auto r = routes.lock();
        return r && r->lookup(id).has_value();
    };
    if (node.routing() && node.routing()->graph) {
        src.latency = [graph = std::weak_ptr<ProximityGraph>(node.routing()->graph)](uint64_t id) {
            auto g = graph.lock();
            return g ? g->estimated_latency(id) : Duration::zero();
        };
    }
    if (node.rpc() && node.rpc()->rpc_services) {
        src.serves_non_public = [served = std::weak_ptr<ServedServices>(node.rpc()->rpc_services)](
                                    std::string_view service) {
            auto s = served.lock();
            if (!s) return false;
            for (ServiceAccess access : {ServiceAccess::SameOrg, ServiceAccess::Granted}) {
                for (const auto& name : s->with_access(access))
                    if (name == service) return true;
            }
            return false;
        };
    }
    n->candidates = [caps = node.capabilities(), src = std::move(src)](const std::string& name) {
        std::vector<sensing::SensingFoldEntry> entries;
        if (caps && caps->index) {
            for (auto& e : caps->index->entries())
                entries.push_back({e.publisher, e.generation, std::move(e.record.tags)});
        }
        return sensing::sensing_candidates(name, entries, src);
    };
    ReplyContext replies;
    replies.peers = node.peers();
    if (node.transport()) replies.pooled = node.transport()->pooled;
    if (node.inbound()) replies.blocked = node.inbound()->blocked;
    replies.routing_value = static_cast<uint32_t>(node.node_id());
    n->send = [replies](uint64_t to, uint64_t stream, uint16_t kind, Bytes payload) {
        (void)reply_to_node_on_stream(replies, to, std::move(payload), kind, stream);
    };
    return n;
}

void install_sensing_reports(const MeshNode& node) {
    std::shared_ptr<const sensing::SensingNode> n = make_sensing_node(node);
    if (!n || !node.liveness()) return;
    // The hooks below reach the sensing node weakly; the node's liveness
    // component owns it.
    node.liveness()->hooks_owner = n;
    const std::weak_ptr<const sensing::SensingNode> weak = n;
    if (node.core()->config.peer_loss_continuity && node.liveness()->health_hooks && node.transport() &&
        node.transport()->router) {
        // An origin was reached through the failed peer when its best route
        // goes to the peer's address, or, without a route, when it is no
        // direct peer of this node.
        auto through = [peers = std::weak_ptr<PeerTable>(node.peers()),
                        routes = std::weak_ptr<net::RoutingTable>(node.transport()->router->routes())](
                           uint64_t peer, uint64_t origin) {
            const auto p = peers.lock();
            const auto r = routes.lock();
            if (!p || !r) return false;
            const auto route = r->lookup(origin);
            if (!route) {
                const auto own = p->entry(origin);
                return !(own && own->session && p->node_at(own->addr) == origin);
            }
            const auto via = p->entry(peer);
            return via.has_value() && *route == via->addr;
        };
        node.liveness()->health_hooks->failed = [weak, through](uint64_t peer) {
            if (auto s = weak.lock()) {
                sensing::sensing_peer_failed(*s, peer, monotonic_nanos(),
                                             [&](uint64_t origin) { return through(peer, origin); });
            }
        };
        node.liveness()->health_hooks->recovered = [weak](uint64_t) {
            if (auto s = weak.lock()) s->state->bump_changed();
        };
    }
    if (!node.routing() || !node.routing()->pingwave || !node.routing()->pingwave->state) return;
    node.routing()->pingwave->state->origin_unreachable = [weak](uint64_t origin) {
        if (auto s = weak.lock()) sensing::sensing_origin_unreachable(*s, origin, monotonic_nanos());
    };
}

}  // namespace zor::mesh
