#include "mesh/dispatch/sensing_arm.h"

#include "mesh/dispatch/arm_context.h"
#include "mesh/dispatch/sender.h"
#include "mesh/sensing/node_ops.h"

namespace zor::mesh {

namespace {

const sensing::SensingNode* sensing_of(const InboundSessionHandler& session) {
    const auto& arms = session.parts().arms;
    return arms && arms->sensing ? arms->sensing.get() : nullptr;
}

}  // namespace

Admission handle_sensing_control_packet(InboundSessionHandler& session, const InboundPacket& packet,
                                        wire::ReliabilityMode&, bool) {
    const sensing::SensingNode* n = sensing_of(session);
    const uint64_t sender = session.parts().peer_node_id;
    if (!n || sender == 0) return Admission::Taken;
    const sensing::Instant now = monotonic_nanos();
    for (const Bytes& e : split_event_batch(packet.payload, packet.header.event_count)) {
        sensing::handle_control_event(*n, sender, e.span(), now);
    }
    return Admission::Taken;
}

Admission handle_sensing_attestation_packet(InboundSessionHandler& session, const InboundPacket& packet,
                                            wire::ReliabilityMode&, bool) {
    const sensing::SensingNode* n = sensing_of(session);
    const uint64_t sender = session.parts().peer_node_id;
    if (!n || sender == 0) return Admission::Taken;
    const sensing::Instant now = monotonic_nanos();
    for (const Bytes& e : split_event_batch(packet.payload, packet.header.event_count)) {
        sensing::handle_attestation_event(*n, sender, packet.header.stream_id, e.span(), now);
    }
    return Admission::Taken;
}

}  // namespace zor::mesh
