// The 0x0C04 arm: organisation-scoped announcements flooded through the
// mesh. Every node checks each event's shape, signature, direct-copy
// origin, freshness and replay state, floods it on below hop 15 to every
// other session, and hands a record new to it to the acceptance, which opens
// it only when this node belongs to its audience.
#pragma once

#include <cstdint>

#include "mesh/dispatch/dispatch.h"

namespace zor::mesh {

Admission handle_org_scoped_announce(InboundSessionHandler& session, const InboundPacket& packet,
                                     wire::ReliabilityMode& stream, bool held);

}  // namespace zor::mesh
