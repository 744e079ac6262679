#include "mesh/dispatch/announce.h"

#include <algorithm>
#include <string>
#include <unordered_set>
#include <utility>

#include "base/duration.h"
#include "base/saturating.h"
#include "identity/entity.h"
#include "mesh/announce/fold_adapter.h"
#include "mesh/announce/intake_tables.h"
#include "mesh/announce/relayed_origins.h"
#include "mesh/config.h"
#include "mesh/capability_state.h"
#include "mesh/dispatch/sender.h"
#include "mesh/inbound.h"
#include "mesh/lifecycle.h"
#include "mesh/node.h"
#include "mesh/node_core.h"
#include "mesh/peer_identity.h"
#include "mesh/peer_table.h"
#include "mesh/send/direct_send.h"
#include "mesh/sensing/org_audience.h"
#include "mesh/subnet/policy_tags.h"
#include "mesh/subnet_state.h"
#include "mesh/transport.h"
#include "net/router.h"
#include "net/routing_table.h"

namespace zor::mesh {

using capability::AnnouncementVerification;
using capability::CapabilityAnnouncement;
using capability::Tag;

namespace {

constexpr size_t kBlobHeatBudget = 256;

bool is_reserved(const Tag& t, std::string_view prefix) {
    return t.kind() == Tag::Kind::Reserved && t.prefix() == prefix;
}

// Learns the route to `origin` that a relayed copy from `sender` shows:
// through the sender's address, as a route through the sender when that
// address names the sender, else as a route to the address alone.
void learn_route_from_copy(const AnnounceIntake& in, uint64_t origin, uint64_t sender, uint8_t hop_count) {
    if (!in.routes) return;
    auto entry = in.send.peers->entry(sender);
    if (!entry) return;
    const uint16_t metric = static_cast<uint16_t>(hop_count) + 2;
    if (in.send.peers->node_at(entry->addr) == sender) {
        in.routes->offer_learned_route(origin, entry->addr, sender, metric);
    } else {
        in.routes->offer_route(origin, entry->addr, metric);
    }
}

rt::Task<void> run_relay(SendContext send, std::shared_ptr<net::RoutingTable> routes,
                         std::shared_ptr<ShardedMap<SocketAddr, uint8_t, SocketAddrHash>> blocked, Bytes payload,
                         uint64_t origin, uint64_t sender) {
    const std::vector<uint64_t> targets = relay_targets(*send.peers, routes.get(), blocked.get(), origin, sender);
    for (const uint64_t id : targets) {
        auto one = send_subprotocol_to_session(send, id, SUBPROTOCOL_CAPABILITY_ANNOUNCE, payload);
        (void)co_await std::move(one);
    }
}

}  // namespace

std::vector<uint64_t> relay_targets(const PeerTable& peers, const net::RoutingTable* routes,
                                    const ShardedMap<SocketAddr, uint8_t, SocketAddrHash>* blocked, uint64_t origin,
                                    uint64_t sender) {
    std::optional<net::PeerAddr> excluded;
    if (routes) excluded = routes->lookup(origin);
    std::vector<uint64_t> targets;
    peers.sessions.for_each([&](const uint64_t& id, const SessionEntry& e) {
        if (id == sender) return;
        if (excluded && e.addr == *excluded) return;
        if (const SocketAddr* udp = e.addr.udp_addr(); udp && blocked && blocked->contains(*udp)) return;
        if (peers.partitioned.contains(e.addr)) return;
        targets.push_back(id);
    });
    return targets;
}

std::shared_ptr<AnnounceIntake> AnnounceIntake::of(const MeshNode& node) {
    auto in = std::make_shared<AnnounceIntake>();
    in->local_node_id = node.node_id();
    in->require_signed = node.core()->config.require_signed_capabilities;
    in->seen = node.capabilities()->announcement_seen;
    in->relayed = node.capabilities()->relayed_announcements;
    in->origins = node.capabilities()->relayed_origins;
    const AnnouncementBounds& bounds = node.core()->config.announcement_bounds;
    in->ttl_ceiling_secs = honoured_ttl_secs(UINT32_MAX, bounds.ttl_ceiling);
    in->clock_skew_ns = bounds.clock_skew.as_nanos_saturating();
    in->seen_lifetime_ns = node.core()->config.timings.announcement_seen_lifetime.as_nanos_saturating();
    in->identities = node.peer_identity();
    if (node.transport() && node.transport()->router) in->routes = node.transport()->router->routes();
    in->capabilities = node.capabilities();
    in->blocked = node.inbound()->blocked;
    in->lifecycle = node.lifecycle();
    in->counters = node.capabilities()->announce_counters;
    in->send = SendContext{node.peers(), node.transport()->sender(), node.node_id(),
                           static_cast<uint32_t>(node.node_id())};
    in->subnet_policy = node.core()->config.subnet_policy;
    if (node.subnet()) in->peer_subnets = node.subnet()->peer_subnets;
    in->org = node.org();
    in->after_fold = make_interest_lookup_hook(node);
    return in;
}

void strip_reserved_metadata(CapabilityAnnouncement& a) {
    for (const char* key : {"owner", "intent", "priority", "colocate-with", "colocate-with-strict"}) {
        a.capabilities.metadata.erase(key);
    }
}

void screen_received_placement_tags(capability::TagSet& tags) {
    std::unordered_set<std::string> causal_keys;
    for (const Tag& t : tags) {
        if (!is_reserved(t, "causal:")) continue;
        const std::string& body = t.body();
        causal_keys.insert(body.substr(0, body.find_first_of(":[")));
    }
    size_t budget = kBlobHeatBudget;
    for (auto it = tags.begin(); it != tags.end();) {
        if (!is_reserved(*it, "heat:")) {
            ++it;
            continue;
        }
        const std::string& body = it->body();
        bool keep;
        if (body.starts_with("blob:")) {
            keep = budget > 0;
            if (keep) --budget;
        } else {
            keep = causal_keys.contains(body.substr(0, body.find('=')));
        }
        it = keep ? std::next(it) : tags.erase(it);
    }
}

void spawn_announcement_relay(const AnnounceIntake& intake, Bytes payload, uint64_t origin, uint64_t sender) {
    if (intake.counters) intake.counters->relays_started.fetch_add(1, std::memory_order_relaxed);
    (void)intake.lifecycle->scope().spawn(
        run_relay(intake.send, intake.routes, intake.blocked, std::move(payload), origin, sender));
}

IntakeResult take_announcement(const AnnounceIntake& in, uint64_t sender, std::string_view json, uint64_t now_ns) {
    return take_announcement(in, sender, json, now_ns, wall_nanos());
}

IntakeResult take_announcement(const AnnounceIntake& in, uint64_t sender, std::string_view json, uint64_t now_ns,
                               uint64_t wall_ns) {
    auto drop = [&](AnnounceDrop why) {
        if (in.counters) in.counters->count(why);
        return IntakeResult::Dropped;
    };
    auto parsed = CapabilityAnnouncement::parse(json);
    if (!parsed) return drop(AnnounceDrop::Unparsable);
    CapabilityAnnouncement& a = *parsed;
    if (a.allowed_nodes.size() > kMaxAllowListEntries || a.allowed_subnets.size() > kMaxAllowListEntries ||
        a.allowed_groups.size() > kMaxAllowListEntries) {
        return drop(AnnounceDrop::AllowListTooLong);
    }
    const bool direct = a.hop_count == 0;
    if (direct && a.node_id != sender) return drop(AnnounceDrop::DirectFromOther);
    if (a.node_id == in.local_node_id) return drop(AnnounceDrop::OwnAnnouncement);
    const uint64_t ttl = std::min<uint64_t>(a.ttl_secs, in.ttl_ceiling_secs);
    const uint64_t ttl_ns = ttl * Duration::kNanosPerSec;
    if (saturating_add(saturating_add(a.timestamp_ns, ttl_ns), in.clock_skew_ns) < wall_ns)
        return drop(AnnounceDrop::Stale);
    const SeenKey key{a.node_id, a.version, direct};
    switch (in.seen->look(key)) {
        case AnnouncementSeen::Look::Seen: return drop(AnnounceDrop::AlreadySeen);
        case AnnouncementSeen::Look::Superseded: return drop(AnnounceDrop::Superseded);
        case AnnouncementSeen::Look::New: break;
    }
    // Directly connected peers (a session, or a direct signed copy bound)
    // are never charged to whoever relays their copies.
    const bool via_relay = !direct && in.origins && !(in.send.peers && in.send.peers->entry(a.node_id)) &&
                           !in.identities->entities.get(a.node_id);
    if (via_relay && in.origins->over_quota(a.node_id, sender)) return drop(AnnounceDrop::RelayedPeerQuota);
    const bool is_signed = a.signature.has_value();
    if (!is_signed && in.require_signed) return drop(AnnounceDrop::Unsigned);
    if (is_signed && a.verify() != AnnouncementVerification::Verified) return drop(AnnounceDrop::BadSignature);
    if (identity::derive_node_id(a.entity_id) != a.node_id) return drop(AnnounceDrop::NodeIdMismatch);
    if (direct && is_signed &&
        in.identities->entities.register_peer_entity(sender, a.entity_id) == EntityBinding::Conflict) {
        return drop(AnnounceDrop::EntityConflict);
    }
    // How long anything of this copy may stay: as long as it could be taken
    // for fresh, and at least the accepted-copy lifetime.
    const uint64_t hold_ns = saturating_add(ttl_ns, in.clock_skew_ns);
    if (via_relay) {
        auto admitted = in.origins->admit(a.node_id, sender, a.hop_count, now_ns,
                                          saturating_add(now_ns, std::max(hold_ns, in.seen_lifetime_ns)));
        if (admitted.outcome == RelayedOrigins::Outcome::PeerQuota) return drop(AnnounceDrop::RelayedPeerQuota);
        if (admitted.outcome == RelayedOrigins::Outcome::TableFull) return drop(AnnounceDrop::RelayedTableFull);
        for (const uint64_t victim : admitted.evicted) {
            drop_relayed_origin(*in.capabilities, victim, true);
            if (in.counters) in.counters->relayed_evicted.fetch_add(1, std::memory_order_relaxed);
        }
    } else if (in.origins) {
        // A directly connected origin is not held, whoever brought it first.
        in.origins->release(a.node_id);
    }
    if (in.counters && a.ttl_secs > ttl) in.counters->ttl_capped.fetch_add(1, std::memory_order_relaxed);
    // The sender's subnet, assigned from a direct signed copy's tags by the
    // node's subnet policy (replacing an earlier one).
    if (direct && is_signed && in.subnet_policy && in.peer_subnets)
        in.peer_subnets->insert(sender, assign_tag_set(*in.subnet_policy, a.capabilities.tags));
    in.seen->record(key, now_ns, hold_ns);
    if (!direct) learn_route_from_copy(in, a.node_id, sender, a.hop_count);

    if (a.hop_count < capability::kMaxAnnouncementHops) {
        // The relayed copy keeps every tag and metadata key the origin
        // signed: screening below is this node's own.
        CapabilityAnnouncement copy = a;
        copy.hop_count = a.hop_count == 255 ? 255 : static_cast<uint8_t>(a.hop_count + 1);
        Bytes payload = Bytes::copy_from(copy.serialize());
        if (is_signed) in.relayed->offer(copy, now_ns);
        spawn_announcement_relay(in, std::move(payload), a.node_id, sender);
    }

    strip_reserved_metadata(a);
    if (sender != in.local_node_id) screen_received_placement_tags(a.capabilities.tags);
    fold_announcement(*in.capabilities, in.org.get(), a, is_signed);
    // The registered sensing interests are looked up again over the
    // updated fold (paced per name).
    if (in.after_fold) in.after_fold(now_ns);
    if (in.capabilities->forget_node_entry) in.capabilities->forget_node_entry(a.node_id);
    if (in.counters) in.counters->applied.fetch_add(1, std::memory_order_relaxed);
    return IntakeResult::Applied;
}

Admission handle_capability_announce(InboundSessionHandler& session, const InboundPacket& packet,
                                     wire::ReliabilityMode&, bool) {
    const auto& intake = session.parts().announce;
    if (!intake) {
        session.inbound().counters->count(InboundDrop::KindWithoutHandler);
        return Admission::Taken;
    }
    const uint64_t sender = session.parts().peer_node_id;
    const uint64_t now = monotonic_nanos();
    const uint64_t wall = wall_nanos();
    for (const Bytes& event : split_event_batch(packet.payload, packet.header.event_count)) {
        const std::string_view json(reinterpret_cast<const char*>(event.data()), event.size());
        (void)take_announcement(*intake, sender, json, now, wall);
    }
    return Admission::Taken;
}

}  // namespace zor::mesh
