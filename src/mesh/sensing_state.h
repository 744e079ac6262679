// SensingState: one component of a mesh node. Sensing interests, attestations and plans.
// A node holds it by shared pointer; tasks that work on it hold their own.
#pragma once

namespace zor::mesh {

struct SensingState {};

}  // namespace zor::mesh
