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

void handle_subnet_control_event(SubnetState& s, std::span<const std::uint8_t> event) {
    const bool described = !event.empty() && event[0] >= 1 && event[0] <= 3;
    if (!described || !s.authorities || !s.facts) {
        s.control_events_refused.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    const auto secs =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    const SubnetFactDoor door{*s.authorities, *s.facts, *s.floors, *s.admitted, nullptr};
    auto r = zor::mesh::apply_subnet_control_fact(event, door, secs < 0 ? 0 : static_cast<std::uint64_t>(secs));
    if (!r) s.control_events_refused.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace zor::mesh
