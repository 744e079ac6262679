// OrgState: one component of a mesh node. Organisation admission and audience state.
// A node holds it by shared pointer; tasks that work on it hold their own.
#pragma once

#include <atomic>
#include <memory>

#include "base/swap_slot.h"
#include "mesh/authority/node_authority.h"

namespace zor::mesh {

struct OrgState {
    // The adopted node authority, when the node has one; replaced whole.
    SwapSlot<const NodeAuthority> authority;
    // Whether announcements carry the owner certificate; set only with an
    // installed authority.
    std::atomic<bool> emit_owner_cert{false};
};

}  // namespace zor::mesh
