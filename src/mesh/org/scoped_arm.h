// The 0x0C04 arm: organisation-scoped announcements flooded through the
// mesh. Every node checks each event's shape, signature, direct-copy
// origin, freshness and replay state, floods it on below hop 15 to every
// other session, and hands a record new to it to the acceptance, which opens
// it only when this node belongs to its audience.
#pragma once

#include <cstdint>

#include "base/sharded_map.h"
#include "base/socket_addr.h"
#include "mesh/dispatch/dispatch.h"
#include "mesh/send/send_context.h"

namespace zor::mesh {

// Sends `event` (the record with its raised hop count) as the one event of
// a 0x0C04 packet to every session but `sender`'s and those at a blocked
// address, one after another; each send is accounted on that session's
// stream 0x0C04 for the event's length plus 88 bytes. Failures are dropped.
rt::Task<void> forward_org_scoped_announcement(SendContext send,
                                               std::shared_ptr<ShardedMap<SocketAddr, uint8_t, SocketAddrHash>> blocked,
                                               Bytes event, uint64_t sender);

Admission handle_org_scoped_announce(InboundSessionHandler& session, const InboundPacket& packet,
                                     wire::ReliabilityMode& stream, bool held);

}  // namespace zor::mesh
