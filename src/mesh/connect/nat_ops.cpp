// The node's NAT operations: thin members over NatState, the capability
// fold's advertised values and the free coroutines of reflex_probe.h.
#include "base/duration.h"
#include "mesh/announce/announce_state.h"
#include "mesh/capability/capability_index.h"
#include "mesh/capability_state.h"
#include "mesh/connect/reflex_probe.h"
#include "mesh/connect/traversal_arms.h"
#include "mesh/nat_state.h"
#include "mesh/node.h"
#include "mesh/transport.h"

namespace zor::mesh {
namespace {

// Lets the next announcement out at once: a new generation, no last send,
// no deferred broadcast pending. Called under the traversal lock's
// protection of the change it announces.
void release_announce_pacing(const CapabilityState* caps) {
    if (!caps || !caps->announce) return;
    AnnounceState& st = *caps->announce;
    std::lock_guard lk(st.pacing_mu);
    ++st.pacing.send_generation;
    st.pacing.last_sent.reset();
    st.pacing.deferred_pending = false;
}

}  // namespace

NatClass MeshNode::nat_type() const { return nat_->current_class(); }

std::optional<SocketAddr> MeshNode::reflex_addr() const { return nat_->reflex_addr(); }

NatClass MeshNode::peer_nat_type(uint64_t peer_node_id) const {
    if (!capabilities_ || !capabilities_->index) return NatClass::Unknown;
    return advertised_nat_class(*capabilities_->index, peer_node_id);
}

std::optional<SocketAddr> MeshNode::peer_reflex_addr(uint64_t peer_node_id) const {
    if (!capabilities_ || !capabilities_->index) return std::nullopt;
    return advertised_reflex_addr(*capabilities_->index, peer_node_id);
}

void MeshNode::set_reflex_override(SocketAddr external) {
    nat_->set_override(external, monotonic_nanos());
    release_announce_pacing(capabilities_.get());
}

void MeshNode::clear_reflex_override() {
    if (nat_->clear_override(monotonic_nanos())) release_announce_pacing(capabilities_.get());
}

rt::Task<Result<SocketAddr, TraversalError>> MeshNode::probe_reflex(uint64_t peer_node_id) const {
    return mesh::probe_reflex(make_traversal_context(*this), peer_node_id);
}

rt::Task<void> MeshNode::reclassify_nat() const {
    auto sweep = mesh::reclassify_nat(make_traversal_context(*this), transport_->local_addr());
    (void)co_await std::move(sweep);
}

TraversalSnapshot MeshNode::traversal_stats() const { return snapshot(*nat_->stats); }

}  // namespace zor::mesh
