#include "mesh/announce/fold_adapter.h"

#include "mesh/capability/capability_index.h"
#include "mesh/capability_state.h"

namespace zor::mesh {

void fold_announcement(const CapabilityState& caps, const capability::CapabilityAnnouncement& announcement,
                       bool signature_verified) {
    if (!caps.index) return;
    (void)apply_capability_announcement(*caps.index, announcement, signature_verified);
}

}  // namespace zor::mesh
