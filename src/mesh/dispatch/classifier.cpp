#include "mesh/dispatch/classifier.h"

#include "mesh/inbound.h"
#include "net/relay.h"
#include "wire/header.h"

namespace zor::mesh {
namespace {

uint16_t mark(std::span<const uint8_t> d) { return static_cast<uint16_t>(d[0] | (d[1] << 8)); }

constexpr FamilyRow kFamilies[] = {
    {DatagramFamily::Flood, "flood", FamilyAction::Unclaimed},
    {DatagramFamily::PunchProbe, "punch probe", FamilyAction::Unclaimed},
    {DatagramFamily::TooShort, "too short", FamilyAction::Drop},
    {DatagramFamily::Session, "session", FamilyAction::ToSessionLayer},
    {DatagramFamily::Routed, "routed", FamilyAction::Unclaimed},
    {DatagramFamily::HopAuthenticated, "hop-authenticated", FamilyAction::Unclaimed},
    {DatagramFamily::Other, "other", FamilyAction::Drop},
    {DatagramFamily::RelayTunnel, "relay tunnel", FamilyAction::ToSessionLayer},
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

net::session::DatagramFilter make_datagram_filter(std::shared_ptr<Inbound> inbound) {
    return [inbound = std::move(inbound)](BytesMut& datagram, const SocketAddr& from) -> bool {
        InboundCounters& counters = *inbound->counters;
        if (inbound->blocked->contains(from)) {
            counters.count(InboundDrop::BlockedSource);
            return true;
        }
        const std::span<const uint8_t> d(datagram.data(), datagram.size());
        DatagramFamily family;
        if (inbound->relays->contains(from)) {
            // A relay's own traffic: only its tunnel frames carry datagrams
            // for this node; a mesh packet straight from a relay is never
            // classified.
            if (d.size() < net::RELAY_FRAME_HEADER_LEN || d[0] != net::RELAY_FRAME_KIND) {
                counters.count(InboundDrop::FromRelay);
                return true;
            }
            family = DatagramFamily::RelayTunnel;
        } else {
            family = classify_datagram(d);
        }
        const FamilyRow& row = kFamilies[static_cast<size_t>(family)];
        switch (row.action) {
            case FamilyAction::ToSessionLayer: return false;
            case FamilyAction::Unclaimed: counters.count(InboundDrop::UnclaimedFamily); return true;
            case FamilyAction::Drop: counters.count(drop_reason(family)); return true;
        }
        return true;
    };
}

}  // namespace zor::mesh
