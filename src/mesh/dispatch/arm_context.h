// What the dispatch arms of the handler-delivered kinds and of migration
// work on, besides the packet: the node's handler slots, the reply path,
// the peers' entity ids, the node's task scope (transfer requests run in it)
// and the node's own id. Built for each session handler from the node's
// components; holds none of the node itself.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "mesh/send/pooled_reply.h"

namespace zor::mesh {

struct HandlerSlots;
struct PeerIdentity;
class Lifecycle;
class MeshNode;
struct SubnetState;
class CapabilityIndex;
namespace sensing {
struct SensingNode;
}

struct ArmContext {
    std::shared_ptr<HandlerSlots> slots;
    ReplyContext replies;
    std::shared_ptr<PeerIdentity> identities;
    std::shared_ptr<Lifecycle> lifecycle;  // null: transfer requests are not served
    uint64_t local_node_id = 0;
    std::shared_ptr<SubnetState> subnet;  // null: no subnet-control stream is watched
    std::array<uint8_t, 32> local_entity{};  // this node's entity id (the admission verifier)
    uint32_t topology_epoch = 0;            // the node's current subnet topology epoch
    std::shared_ptr<CapabilityIndex> capabilities;  // null: peers have no known capabilities
    std::shared_ptr<const sensing::SensingNode> sensing;  // null: sensing messages dropped
};

// The context of `node`'s components (null slots when the node has none).
std::shared_ptr<const ArmContext> make_arm_context(const MeshNode& node);

}  // namespace zor::mesh
