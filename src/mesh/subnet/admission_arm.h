#pragma once
// The dispatch arm of subnet admission messages (subprotocol 0x0A02):
// requests are served in tasks of the node's scope (at most 4 of a peer in
// flight; the excess is dropped and counted), answers complete the pending
// exchange of their nonce when they come from its peer.

#include "mesh/dispatch/dispatch.h"

namespace zor::mesh {

Admission handle_subnet_admission_packet(InboundSessionHandler& session, const InboundPacket& packet,
                                         wire::ReliabilityMode& stream, bool held);

}  // namespace zor::mesh
