// MeshNode::apply_subnet_control_fact: the node's tables behind the door.
#include <chrono>

#include "mesh/node.h"
#include "mesh/subnet/fact_door.h"
#include "mesh/subnet/floor_store.h"
#include "mesh/subnet_state.h"

namespace zor::mesh {

Result<SubnetFactOutcome, SubnetErrorKind> MeshNode::apply_subnet_control_fact(std::span<const uint8_t> frame) {
    const SubnetState& s = *subnet_;
    const auto secs =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    const SubnetFactDoor door{*s.authorities, *s.facts, *s.floors, *s.admitted, s.floor_store.get()};
    return zor::mesh::apply_subnet_control_fact(frame, door, secs < 0 ? 0 : static_cast<std::uint64_t>(secs));
}

}  // namespace zor::mesh
