#include "mesh/announce/fold_adapter.h"

#include "mesh/capability_state.h"

namespace zor::mesh {

void fold_announcement(const CapabilityState&, const capability::CapabilityAnnouncement&, bool) {}

}  // namespace zor::mesh
