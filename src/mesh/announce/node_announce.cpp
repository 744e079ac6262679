// The node's announce operations: each hands the components it needs to
// the announce paths, so no task holds the node.
#include "capability/capability_set.h"
#include "mesh/announce/announce.h"
#include "mesh/node.h"

namespace zor::mesh {

rt::Task<Result<AnnounceOutcome, bus::AdapterError>> MeshNode::announce_capabilities(capability::CapabilitySet caps) {
    return mesh::reannounce_capabilities(AnnounceContext::of(*this), kDefaultAnnounceTtl, std::move(caps));
}

rt::Task<Result<AnnounceOutcome, bus::AdapterError>> MeshNode::reannounce_capabilities(Duration ttl) {
    return mesh::reannounce_capabilities(AnnounceContext::of(*this), ttl);
}

rt::Task<void> MeshNode::refresh_announcement() { return mesh::refresh_announcement(AnnounceContext::of(*this)); }

}  // namespace zor::mesh
