// How a mesh node wires its sensing: the settings taken from its
// configuration when it is built, and the SensingNode its dispatch, its
// maintenance tick and its emission task work on.
#pragma once

#include <memory>

namespace zor::mesh {

class MeshNode;
struct NodeCore;
struct SensingState;

namespace sensing {
struct SensingNode;
}

// Sets the node's sensing settings from its configuration: the switch, the
// lease, the continuity miss count, the per-subscriber stream limit, the
// audience id, the delivery engine, and the emission scheduler of a node
// configured with an epoch. Runs once, before any task starts.
void install_sensing(SensingState& state, const NodeCore& core);

// Hands the pingwave arm the sensing report of an origin that became
// unreachable (sensing_origin_unreachable); nothing when sensing is off.
void install_sensing_reports(const MeshNode& node);

// The components of `node` the sensing paths use; null when sensing is off.
std::shared_ptr<const sensing::SensingNode> make_sensing_node(const MeshNode& node);

}  // namespace zor::mesh
