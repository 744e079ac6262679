#include "mesh/capability/capability_tasks.h"

#include "capability/fold.h"
#include "mesh/capability/capability_index.h"
#include "mesh/capability_state.h"
#include "mesh/node.h"

namespace zor::mesh {

rt::Task<void> make_capability_fold_sweeper(const MeshNode& node, rt::CancellationToken stop) {
    using Parts = CapabilityIndex::Parts;
    return capability::run_expiry_sweeper<Parts>(capability::WeakFoldParts<Parts>(node.capabilities()->index->parts()),
                                                 capability::kExpirySweepPeriod, std::move(stop));
}

}  // namespace zor::mesh
