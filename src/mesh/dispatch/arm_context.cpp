#include "mesh/dispatch/arm_context.h"

#include "mesh/capability_state.h"
#include "mesh/inbound.h"
#include "mesh/node.h"
#include "mesh/node_core.h"
#include "mesh/sensing/wiring.h"
#include "mesh/transport.h"

namespace zor::mesh {

std::shared_ptr<const ArmContext> make_arm_context(const MeshNode& node) {
    auto arms = std::make_shared<ArmContext>();
    if (node.inbound()) {
        arms->slots = node.inbound()->handlers;
        arms->replies.blocked = node.inbound()->blocked;
    }
    arms->replies.peers = node.peers();
    if (node.transport()) arms->replies.pooled = node.transport()->pooled;
    arms->replies.routing_value = static_cast<uint32_t>(node.node_id());
    arms->identities = node.peer_identity();
    arms->lifecycle = node.lifecycle();
    arms->local_node_id = node.node_id();
    arms->subnet = node.subnet();
    if (node.capabilities()) arms->capabilities = node.capabilities()->index;
    arms->sensing = make_sensing_node(node);
    if (node.core()) {
        arms->local_entity = node.core()->identity.entity_id().bytes;
        arms->topology_epoch = node.core()->config.subnet_topology_epoch;
    }
    return arms;
}

}  // namespace zor::mesh
