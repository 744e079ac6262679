#include "mesh/route/forwarding.h"

#include <algorithm>
#include <cerrno>

#include "base/duration.h"
#include "base/endian.h"
#include "mesh/peer_table.h"
#include "mesh/session/beacon.h"
#include "net/peer_session.h"
#include "net/relay.h"
#include "net/routing_table.h"
#include "net/udp_transport.h"

namespace zor::mesh {
namespace {

// Offsets of the routing header's rewritten fields.
constexpr size_t kTtlAt = 2;
constexpr size_t kHopsAt = 3;
constexpr size_t kFlagsAt = 4;

uint8_t next_hops(uint8_t h) { return h == 255 ? 255 : static_cast<uint8_t>(h + 1); }

// Bytes over memory the caller keeps alive for the (synchronous) send.
Bytes borrowed(std::span<const uint8_t> d) { return Bytes::from_owner(nullptr, d.data(), d.size()); }

Result<size_t, IoError> socket_send(net::UdpTransport& transport, const Bytes& d, const SocketAddr& to) {
    auto r = transport.try_send_raw(d, to);
    if (!r) return Err(IoError::from_errno(EAGAIN));
    return std::move(*r);
}

// The peer whose session uses `source` as its path; nothing for anyone else.
std::optional<uint64_t> peer_at(const PeerTable& peers, const net::PeerAddr& source) {
    auto node = peers.node_at(source);
    if (!node || !peers.peer_uses_addr(*node, source)) return std::nullopt;
    return node;
}

}  // namespace

void DiscoveredNodeTable::note(uint64_t node_id, uint64_t now_ns) { nodes_.insert(node_id, now_ns); }

size_t DiscoveredNodeTable::sweep(uint64_t now_ns, uint64_t idle_ns) {
    size_t removed = 0;
    nodes_.retain([&](const uint64_t&, const uint64_t& at) {
        const bool keep = now_ns <= at || now_ns - at <= idle_ns;
        if (!keep) ++removed;
        return keep;
    });
    evictions_.fetch_add(removed, std::memory_order_relaxed);
    return removed;
}

bool ForwardingContext::address_blocked(const net::PeerAddr& a) const {
    if (!blocked) return false;
    if (const SocketAddr* s = a.udp_addr()) return blocked->contains(*s);
    return blocked->contains(a.relayed_peer()->relay);
}

Result<size_t, IoError> send_to_peer_addr(const net::DatagramSender& sender, std::span<const uint8_t> datagram,
                                          const net::PeerAddr& dest) {
    if (const SocketAddr* to = dest.udp_addr()) return socket_send(*sender.transport, borrowed(datagram), *to);
    const net::RelayedPeer& r = *dest.relayed_peer();
    net::RelayFrame frame = net::encode_relay_frame(r.relay_id, datagram);
    if (auto tunnel = sender.tunnels ? sender.tunnels->relay_tunnel_for(r.relay) : std::nullopt) {
        auto tried = tunnel->try_send(std::move(frame));
        if (!tried) {
            if (tried.error().is_closed()) return Err(net::relay_tunnel_closed());
            return Err(IoError::from_errno(EAGAIN));
        }
        return datagram.size();
    }
    auto sent = socket_send(*sender.transport, Bytes::from_vector(std::move(frame)), r.relay);
    if (!sent) return Err(std::move(sent).error());
    return datagram.size();
}

std::vector<std::pair<std::shared_ptr<net::PeerSession>, net::PeerAddr>> collect_peer_addrs(
    const PeerTable& peers, std::optional<uint64_t> excluded) {
    std::vector<std::pair<std::shared_ptr<net::PeerSession>, net::PeerAddr>> out;
    peers.sessions.for_each([&](const uint64_t& node, const SessionEntry& e) {
        if (excluded && node == *excluded) return;
        if (e.session) out.emplace_back(e.session, e.addr);
    });
    return out;
}

FloodVerdict handle_flood_message(const ForwardingContext& ctx, std::span<const uint8_t, kBeaconSize> message,
                                  uint64_t source_node, const net::PeerAddr& source, GraphNow now) {
    auto beacon = parse_beacon(message);
    if (!beacon) return {};
    const AnnouncementIntake intake =
        ctx.graph->handle_announcement(announcement_from_beacon(*beacon), graph_id_for(source_node), source, now);
    FloodVerdict v{intake.verdict(), std::nullopt};
    // Only origins the graph took in are counted: its bounds bound the
    // table too, whatever origins a peer makes up.
    if (v.verdict != IntakeVerdict::ignore && ctx.discovered) ctx.discovered->note(beacon->origin_node_id(), now.mono_ns);
    if (v.verdict == IntakeVerdict::learn_and_forward && intake.forward) {
        Beacon next = *beacon;
        next.ttl = intake.forward->ttl;
        next.hop_count = intake.forward->hops;
        // A copy past the highest hop count a receiver takes goes nowhere.
        if (next.hop_count > kBeaconMaxHops) {
            v.verdict = IntakeVerdict::learn;
        } else {
            v.forward = encode_beacon(next);
        }
    }
    return v;
}

void forward_flood(const ForwardingContext& ctx, std::span<const uint8_t> message, const net::PeerAddr& source) {
    ForwardCounters& counters = *ctx.counters;
    if (message.size() != kBeaconSize || message[41] > kBeaconMaxHops) {
        counters.count(ForwardDrop::FloodMalformed);
        return;
    }
    const uint64_t origin = load_le<uint64_t>(message.data());
    if (origin == ctx.local_node_id) {
        counters.count(ForwardDrop::FloodFromSelf);
        return;
    }
    const auto source_node = peer_at(*ctx.peers, source);
    if (!source_node) {
        counters.count(ForwardDrop::NotFromPeer);
        return;
    }
    const uint8_t hop_count = message[41];
    const FloodVerdict v = handle_flood_message(ctx, message.first<kBeaconSize>(), *source_node, source, GraphNow::read());
    if (v.verdict == IntakeVerdict::ignore) {
        counters.count(ForwardDrop::FloodIgnored);
        return;
    }
    ctx.routes->offer_route(origin, source, static_cast<uint16_t>(hop_count + 2));
    if (!v.forward) return;
    const auto toward_origin = ctx.routes->lookup(origin);
    for (const auto& [session, addr] : collect_peer_addrs(*ctx.peers)) {
        if (addr == source || (toward_origin && addr == *toward_origin) || ctx.address_blocked(addr)) continue;
        if (send_to_peer_addr(ctx.sender, *v.forward, addr)) {
            counters.floods_forwarded.fetch_add(1, std::memory_order_relaxed);
        } else {
            counters.count(ForwardDrop::SendFailed);
        }
    }
}

size_t retire_flood_routes(const ProximityGraph& graph, net::RoutingTable& routes, uint64_t now_ns) {
    const uint64_t max_age = routes.max_route_age_ns();
    auto stale = [&](const std::optional<net::Route>& r) {
        return r && r->hops >= 2 && now_ns > r->updated_at_ns && now_ns - r->updated_at_ns > max_age;
    };
    const std::vector<uint64_t> dests =
        routes.destinations_where([&](uint64_t, const net::RouteEntry& e) { return stale(e.static_route); });
    size_t removed = 0;
    for (const uint64_t dest : dests) {
        if (graph.node(graph_id_for(dest))) continue;
        routes.update(dest, [&](std::optional<net::Route>& static_route, std::optional<net::Route>&) {
            if (stale(static_route)) {
                static_route.reset();
                ++removed;
            }
        });
    }
    return removed;
}

void forward_routed(const ForwardingContext& ctx, std::span<uint8_t> datagram, const net::PeerAddr& source) {
    ForwardCounters& counters = *ctx.counters;
    if (ctx.route_hop && ctx.route_hop->policy_installed()) {
        counters.count(ForwardDrop::PolicyInstalled);
        return;
    }
    auto header = streams::parse_routing_header(datagram);
    if (!header) return;
    if (!peer_at(*ctx.peers, source)) {
        counters.count(ForwardDrop::NotFromPeer);
        return;
    }
    const uint8_t ttl = std::min(header->ttl, kMaxForwardTtl);
    if (ttl == 0) {
        counters.count(ForwardDrop::TtlExhausted);
        return;
    }
    const auto next = ctx.routes->lookup(header->destination);
    if (!next) {
        counters.count(ForwardDrop::NoRoute);
        return;
    }
    if (ctx.address_blocked(*next)) {
        counters.count(ForwardDrop::NextHopBlocked);
        return;
    }
    datagram[kTtlAt] = static_cast<uint8_t>(ttl - 1);
    datagram[kHopsAt] = next_hops(header->hop_count);
    datagram[kFlagsAt] = header->flags & 0x0F;
    if (send_to_peer_addr(ctx.sender, datagram, *next)) {
        counters.routed_forwarded.fetch_add(1, std::memory_order_relaxed);
    } else {
        counters.count(ForwardDrop::SendFailed);
    }
}

void forward_route_hop(const ForwardingContext& ctx, std::span<const uint8_t> datagram, const net::PeerAddr& source) {
    ForwardCounters& counters = *ctx.counters;
    // One read of the slot: a swap meanwhile does not touch this packet.
    const auto install = ctx.route_hop ? ctx.route_hop->policy.load() : nullptr;
    if (!install) {
        counters.count(ForwardDrop::HopNoPolicy);
        return;
    }
    RouteHopState& hop = *ctx.route_hop;
    auto packet = parse_hop_packet(datagram);
    if (!packet) {
        counters.count(ForwardDrop::HopMalformed);
        return;
    }
    // The sender: the peer at the source whose current session carries the
    // packet's session id.
    const auto ingress_node = ctx.peers->node_at(source);
    const auto ingress = ingress_node ? ctx.peers->peer_entry_if_session(*ingress_node, packet->session_id) : std::nullopt;
    if (!ingress || !ingress->session || !(ingress->addr == source)) {
        counters.count(ForwardDrop::HopUnknownSession);
        return;
    }
    switch (verify_route_hop_packet(*packet, *ingress->session)) {
        case HopCheck::ok: break;
        case HopCheck::bad_tag: counters.count(ForwardDrop::HopBadTag); return;
        case HopCheck::replayed: counters.count(ForwardDrop::HopReplayed); return;
        case HopCheck::busy: counters.count(ForwardDrop::HopWindowBusy); return;
    }
    const uint8_t ttl = std::min(packet->routing.ttl, kMaxForwardTtl);
    if (ttl == 0) {
        counters.count(ForwardDrop::TtlExhausted);
        return;
    }
    const uint32_t epoch = hop.topology_epoch.load(std::memory_order_acquire);
    const uint64_t floor = hop.revocation_floors.get(install->policy.authority).value_or(0);
    const uint64_t now_secs = wall_secs();
    const auto ingress_cred = hop.credentials.get(CredentialKey{*ingress_node, packet->session_id});
    if (!ingress_cred) {
        counters.count(ForwardDrop::HopNoCredential);
        return;
    }
    const auto next = ctx.routes->lookup(packet->routing.destination);
    if (!next) {
        counters.count(ForwardDrop::NoRoute);
        return;
    }
    const auto next_node = ctx.peers->node_at(*next);
    const auto egress = next_node ? ctx.peers->entry(*next_node) : std::nullopt;
    if (!egress || !egress->session) {
        counters.count(ForwardDrop::HopNoCredential);
        return;
    }
    const uint64_t egress_session = egress->session->session_id();
    const auto egress_cred = hop.credentials.get(CredentialKey{*next_node, egress_session});
    if (!egress_cred) {
        counters.count(ForwardDrop::HopNoCredential);
        return;
    }
    if (ctx.address_blocked(egress->addr)) {
        counters.count(ForwardDrop::NextHopBlocked);
        return;
    }
    if (!install->own) {
        counters.count(ForwardDrop::HopNoCredential);
        return;
    }
    if (auto refusal = install->policy.admits(*ingress_cred, *egress_cred, *install->own, epoch, floor, now_secs)) {
        hop.counters.count(static_cast<size_t>(*refusal) + 1);
        counters.count(ForwardDrop::HopRefused);
        return;
    }
    streams::RoutingHeader out_header = packet->routing;
    out_header.ttl = static_cast<uint8_t>(ttl - 1);
    out_header.hop_count = next_hops(packet->routing.hop_count);
    out_header.flags = packet->routing.flags & 0x0F;
    // The next hop must still be where the route said.
    const auto again = ctx.peers->peer_entry_if_session(*next_node, egress_session);
    if (!again || !(again->addr == egress->addr)) {
        counters.count(ForwardDrop::HopNextHopMoved);
        return;
    }
    if (packet->payload.size() > kMaxHopPayload) {
        counters.count(ForwardDrop::HopTooLong);
        return;
    }
    const uint64_t counter = egress->session->hop.send_counter.fetch_add(1, std::memory_order_relaxed);
    thread_local std::array<uint8_t, kHopScratchLen> scratch;
    const size_t len = write_hop_packet(scratch, egress_session, counter, out_header, packet->payload,
                                        egress->session->route_hop_tx().span());
    if (send_to_peer_addr(ctx.sender, std::span<const uint8_t>(scratch.data(), len), egress->addr)) {
        hop.counters.count(0);
    } else {
        counters.count(ForwardDrop::SendFailed);
    }
}

}  // namespace zor::mesh
