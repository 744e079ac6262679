// The sensing arms of the dispatch: kind 0x0C02 (control messages) and
// 0x0C03 (signed attestations). Each event of the packet is one message,
// handled on its own (mesh/sensing/node_ops.h); a node with sensing off, or
// a packet without a sender, is dropped whole.
#pragma once

#include "mesh/dispatch/dispatch.h"

namespace zor::mesh {

Admission handle_sensing_control_packet(InboundSessionHandler& session, const InboundPacket& packet,
                                        wire::ReliabilityMode& stream, bool held);
Admission handle_sensing_attestation_packet(InboundSessionHandler& session, const InboundPacket& packet,
                                            wire::ReliabilityMode& stream, bool held);

}  // namespace zor::mesh
