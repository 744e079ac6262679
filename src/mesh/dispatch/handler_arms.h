// The dispatch arms of the handler-delivered kinds: the dispatch decodes
// just enough to hand each event to the component registered in the
// kind's slot (handler_slots.h).
//
// Common frame: the packet's events are split; with none the packet is
// dropped. The slot's read lock is taken and kept for the whole packet.
// With nothing registered, or a sender whose node id is 0, every event is
// dropped (counted). Otherwise the events are handled in order:
//
//   0x0E00 replication   each event decoded as a replication record
//                        (refused ones skipped, counted) and handed over
//                        with its channel id; nothing is sent back
//   0x0F00 peer          every event, empty ones too, with the sender's
//                        node id
//   0x1000 entity        every event with the sender's entity id; a sender
//                        whose entity id is not known delivers nothing
//   0x1100 transfer      each event a TransferControl: a LEB128 variant
//                        index (at most 5 bytes, a fifth byte below 16;
//                        only 0, a request, is taken) and the 32-byte hash
//                        of the requested chunk (bytes after it ignored);
//                        each request starts the server's request task in
//                        the node's task scope, unless the server is
//                        unregistered or gone
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "mesh/dispatch/dispatch.h"
#include "mesh/dispatch/handler_slots.h"

namespace zor::mesh {

Admission handle_replication_packet(InboundSessionHandler& session, const InboundPacket& packet,
                                    wire::ReliabilityMode& stream, bool held);
Admission handle_peer_packet(InboundSessionHandler& session, const InboundPacket& packet,
                             wire::ReliabilityMode& stream, bool held);
Admission handle_entity_packet(InboundSessionHandler& session, const InboundPacket& packet,
                               wire::ReliabilityMode& stream, bool held);
Admission handle_transfer_control_packet(InboundSessionHandler& session, const InboundPacket& packet,
                                         wire::ReliabilityMode& stream, bool held);

// The requested chunk of one TransferControl event, or nothing when the
// event is no well-formed request.
std::optional<ChunkHash> decode_transfer_request(std::span<const uint8_t> event);

}  // namespace zor::mesh
