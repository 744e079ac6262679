// OrgState: one component of a mesh node. Organisation admission and audience state.
// A node holds it by shared pointer; tasks that work on it hold their own.
#pragma once

namespace zor::mesh {

struct OrgState {};

}  // namespace zor::mesh
