// The dispatch arms of the reliable-stream control kinds, on the session
// the control packet arrived on. Events of the wrong size (or, for
// ACK_RANGES, with invalid ranges), for unknown streams and (except RESET)
// for streams closed less than 2 s ago are skipped one by one and counted;
// the rest of the packet is still handled.
//
//   ACK         counts the grant, returns credit (received bytes up to what
//               the stream charged, the deficit repaid first, never above
//               the window: StreamState::apply_credit_grant), then passes
//               the cumulative acknowledgement to the stream's engine.
//   NACK        the engine picks the packets to resend; they are rebuilt
//               with one pooled builder (fresh nonces) and sent in order by
//               one task to the peer's current address.
//   RESET       the stream's receive side starts over at its next packet:
//               held packets dropped, the receive state reset (applied by
//               the receive gate, which owns it).
//   ACK_RANGES  the engine releases the packets inside the ranges.
#pragma once

#include "mesh/dispatch/dispatch.h"

namespace zor::mesh::streams {

Admission handle_stream_ack(InboundSessionHandler& session, const InboundPacket& packet,
                            wire::ReliabilityMode& stream, bool held);
Admission handle_stream_nack(InboundSessionHandler& session, const InboundPacket& packet,
                             wire::ReliabilityMode& stream, bool held);
Admission handle_stream_reset(InboundSessionHandler& session, const InboundPacket& packet,
                              wire::ReliabilityMode& stream, bool held);
Admission handle_stream_ack_ranges(InboundSessionHandler& session, const InboundPacket& packet,
                                   wire::ReliabilityMode& stream, bool held);

}  // namespace zor::mesh::streams
