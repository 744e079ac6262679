#include "mesh/dispatch/classifier.h"

#include "mesh/connect/routed_handshake.h"
#include "mesh/connect/traversal_arms.h"
#include "mesh/dispatch/relay_demux.h"
#include "mesh/nat_state.h"
#include "mesh/inbound.h"
#include "mesh/route/forwarding.h"
#include "net/relay.h"
#include "net/session/sorter.h"
#include "wire/header.h"

namespace zor::mesh {
namespace {

uint16_t mark(std::span<const uint8_t> d) { return static_cast<uint16_t>(d[0] | (d[1] << 8)); }

constexpr FamilyRow kFamilies[] = {
    {DatagramFamily::Flood, "flood", FamilyAction::Forward},
    {DatagramFamily::PunchProbe, "punch probe", FamilyAction::Unclaimed},
    {DatagramFamily::TooShort, "too short", FamilyAction::Drop},
    {DatagramFamily::Session, "session", FamilyAction::ToSessionLayer},
    {DatagramFamily::Routed, "routed", FamilyAction::Forward},
    {DatagramFamily::HopAuthenticated, "hop-authenticated", FamilyAction::Forward},
    {DatagramFamily::Other, "other", FamilyAction::Drop},
};
static_assert(std::size(kFamilies) == static_cast<size_t>(DatagramFamily::kCount));

constexpr bool rows_in_order() {
    for (size_t i = 0; i < std::size(kFamilies); ++i) {
        if (static_cast<size_t>(kFamilies[i].family) != i) return false;
    }
    return true;
}
static_assert(rows_in_order());

InboundDrop drop_reason(DatagramFamily f) {
    switch (f) {
        case DatagramFamily::TooShort: return InboundDrop::TooShort;
        default: return InboundDrop::UnknownFamily;
    }
}

}  // namespace

DatagramFamily classify_datagram(std::span<const uint8_t> d) noexcept {
    if (d.size() == kFloodMessageLen && mark(d) != wire::MAGIC && d[63] < 4) return DatagramFamily::Flood;
    if (d.size() == kPunchProbeLen && mark(d) == kPunchMark) return DatagramFamily::PunchProbe;
    if (d.size() < 2) return DatagramFamily::TooShort;
    const uint16_t m = mark(d);
    if (m == wire::MAGIC) return DatagramFamily::Session;
    if (m == kRoutedMark) return d.size() > streams::ROUTING_HEADER_LEN + wire::HEADER_LEN - 1 ? DatagramFamily::Routed
                                                                                   : DatagramFamily::Other;
    if (m == kHopMark) return DatagramFamily::HopAuthenticated;
    return DatagramFamily::Other;
}

std::span<const FamilyRow> datagram_families() { return kFamilies; }

namespace {

// A family the forwarding paths take; true when the datagram was theirs
// (forwarded or dropped, counted there).
bool forward(const ForwardingContext& fwd, DatagramFamily family, BytesMut& datagram, const net::PeerAddr& from) {
    std::span<uint8_t> d(datagram.data(), datagram.size());
    switch (family) {
        case DatagramFamily::Flood: forward_flood(fwd, d, from); return true;
        case DatagramFamily::HopAuthenticated: forward_route_hop(fwd, d, from); return true;
        case DatagramFamily::Routed: {
            const auto header = streams::parse_routing_header(d);
            if (!header || header->destination == fwd.local_node_id) return false;
            forward_routed(fwd, d, from);
            return true;
        }
        default: return false;
    }
}

}  // namespace

net::session::DatagramFilter make_datagram_filter(std::shared_ptr<Inbound> inbound) {
    return make_datagram_filter(std::move(inbound), nullptr);
}

net::session::DatagramFilter make_datagram_filter(std::shared_ptr<Inbound> inbound,
                                                  std::shared_ptr<const ForwardingContext> forwarding) {
    return make_datagram_filter(std::move(inbound), std::move(forwarding), nullptr, 0);
}

namespace {

enum class LocalVerdict { Consumed, ToSessionLayer, Unclaimed };

// A routed packet addressed to this node: its inner datagram decides.
LocalVerdict routed_for_this_node(NatState& nat, BytesMut& datagram, const streams::RoutingHeader& header,
                                  const net::PeerAddr& from) {
    if (!nat.routed) return LocalVerdict::Unclaimed;
    RoutedCounters& counters = nat.routed->counters;
    const std::span<const uint8_t> inner(datagram.data() + streams::ROUTING_HEADER_LEN,
                                         datagram.size() - streams::ROUTING_HEADER_LEN);
    switch (net::session::sort_datagram(inner).kind) {
        case net::session::DatagramKind::Handshake:
            respond_handshake(*nat.routed, inner, header, from);
            return LocalVerdict::Consumed;
        case net::session::DatagramKind::Sealed:
            // The session layer finds the session by the packet's id.
            datagram.drop_front(streams::ROUTING_HEADER_LEN);
            return LocalVerdict::ToSessionLayer;
        default:
            counters.malformed.fetch_add(1, std::memory_order_relaxed);
            return LocalVerdict::Consumed;
    }
}

}  // namespace

net::session::DatagramFilter make_datagram_filter(std::shared_ptr<Inbound> inbound,
                                                  std::shared_ptr<const ForwardingContext> forwarding,
                                                  std::shared_ptr<NatState> nat, uint64_t local_node_id) {
    return [inbound = std::move(inbound), forwarding = std::move(forwarding), nat = std::move(nat),
            local_node_id](BytesMut& datagram, net::PeerAddr& from) -> bool {
        InboundCounters& counters = *inbound->counters;
        const SocketAddr* direct = from.udp_addr();
        if (direct && inbound->blocked->contains(*direct)) {
            counters.count(InboundDrop::BlockedSource);
            return true;
        }
        const RelayDemux demux = demux_relay_datagram({datagram.data(), datagram.size()}, from, *inbound->relay_links);
        switch (demux.outcome) {
            case RelayDemuxOutcome::PassThrough: break;
            case RelayDemuxOutcome::Tunnel:
                // The tunnelled datagram is classified as any other, with
                // the relayed source.
                datagram.drop_front(net::RELAY_FRAME_HEADER_LEN);
                from = demux.source;
                break;
            case RelayDemuxOutcome::Control: return true;
            case RelayDemuxOutcome::ControlDropped: counters.count(InboundDrop::RelayControlDropped); return true;
            case RelayDemuxOutcome::Dropped: counters.count(InboundDrop::FromRelay); return true;
        }
        const DatagramFamily family = classify_datagram({datagram.data(), datagram.size()});
        const FamilyRow& row = kFamilies[static_cast<size_t>(family)];
        switch (row.action) {
            case FamilyAction::ToSessionLayer: return false;
            case FamilyAction::Forward:
                if (family == DatagramFamily::Routed && nat) {
                    const auto header = streams::parse_routing_header({datagram.data(), datagram.size()});
                    if (header && header->destination == local_node_id) {
                        switch (routed_for_this_node(*nat, datagram, *header, from)) {
                            case LocalVerdict::Consumed: return true;
                            case LocalVerdict::ToSessionLayer: return false;
                            case LocalVerdict::Unclaimed: counters.count(InboundDrop::UnclaimedFamily); return true;
                        }
                    }
                }
                if (forwarding && forward(*forwarding, family, datagram, from)) return true;
                counters.count(InboundDrop::UnclaimedFamily);
                return true;
            case FamilyAction::Unclaimed:
                if (const SocketAddr* source = from.udp_addr();
                    family == DatagramFamily::PunchProbe && inbound->nat && source) {
                    // Matched or not, a probe ends here (stale ones are
                    // counted by the traversal counters).
                    (void)complete_punch_probe(*inbound->nat, *source, {datagram.data(), datagram.size()});
                    return true;
                }
                counters.count(InboundDrop::UnclaimedFamily);
                return true;
            case FamilyAction::Drop: counters.count(drop_reason(family)); return true;
        }
        return true;
    };
}

}  // namespace zor::mesh
