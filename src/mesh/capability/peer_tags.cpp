#include "mesh/capability/peer_tags.h"

#include <algorithm>

#include "mesh/capability/capability_index.h"

namespace zor::mesh {

bool peer_advertises_ack_ranges(const CapabilityIndex& index, uint64_t node_id) {
    auto tags = index.node_tags(node_id);
    return tags && std::find(tags->begin(), tags->end(), kStreamAckRangesTag) != tags->end();
}

}  // namespace zor::mesh
