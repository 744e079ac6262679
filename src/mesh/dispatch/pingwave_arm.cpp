// The pingwave arm of the inbound dispatch: the events of an opened kind
// 0x0C01 packet go to the pingwave handler with the authenticated sender.
#include "mesh/dispatch/dispatch.h"
#include "mesh/dispatch/sender.h"
#include "mesh/inbound.h"
#include "mesh/route/pingwave.h"

namespace zor::mesh {

Admission handle_pingwave(InboundSessionHandler& session, const InboundPacket& packet, wire::ReliabilityMode&, bool) {
    const SessionHandlerParts& parts = session.parts();
    if (!parts.pingwave) {
        session.inbound().counters->count(InboundDrop::KindWithoutHandler);
        return Admission::Taken;
    }
    const std::vector<Bytes> events = split_event_batch(packet.payload, packet.header.event_count);
    handle_pingwave_packet(*parts.pingwave, parts.peer_node_id, events);
    return Admission::Taken;
}

}  // namespace zor::mesh
