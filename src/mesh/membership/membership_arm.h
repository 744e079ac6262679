// The 0x0A00 arm of the inbound dispatch: channel membership messages from
// a peer session, one per event. An Ack completes the request of this node
// that waits on its nonce, when it comes from that request's publisher.
#pragma once

#include "mesh/dispatch/dispatch.h"

namespace zor::mesh {

Admission handle_membership_packet(InboundSessionHandler& session, const InboundPacket& packet,
                                   wire::ReliabilityMode& stream, bool held);

}  // namespace zor::mesh
