// MeshNode::connect_direct(_auto) and the upgrade loop's row: the free
// coroutines of direct_connect.h and direct_upgrade.h with the node's own
// handshake. A handshake reaches the node through the lifecycle's weak
// self-reference only for the call it makes.
#include "mesh/connect/direct_ops.h"

#include "mesh/connect/direct_connect.h"
#include "mesh/connect/direct_upgrade.h"
#include "mesh/connect/traversal_arms.h"
#include "mesh/config.h"
#include "mesh/lifecycle.h"
#include "mesh/nat_state.h"
#include "mesh/node.h"
#include "mesh/node_core.h"
#include "mesh/peer_table.h"

namespace zor::mesh {
namespace {

// Dials `addr` for `peer` and installs the session; through the node's
// connect until the routed-connect handshake is in place.
rt::Task<Result<void, std::string>> dial_through_node(std::shared_ptr<Lifecycle> lifecycle, SocketAddr addr,
                                                      std::array<uint8_t, 32> key, uint64_t peer) {
    const std::shared_ptr<MeshNode> node = lifecycle->self();
    if (!node) co_return Err(std::string("MeshNode has been shut down"));
    // An address another node holds is a relay: the session would run
    // through it, which this dial cannot make. Refused at once rather than
    // a handshake sent to the wrong key that can only time out.
    if (auto holder = node->peers()->node_at(net::PeerAddr::udp(addr)); holder && *holder != peer) {
        co_return Err(std::string("connection error: no routed handshake through ") + addr.to_string());
    }
    auto dial = node->connect(addr, key, peer);
    auto r = co_await std::move(dial);
    if (!r) co_return Err(r.error().display());
    co_return Result<void, std::string>{};
}

rt::Task<Result<bool, std::string>> upgrade_through_node(std::shared_ptr<Lifecycle> lifecycle, SocketAddr addr,
                                                         std::array<uint8_t, 32> key, uint64_t peer) {
    auto dial = dial_through_node(std::move(lifecycle), addr, key, peer);
    auto r = co_await std::move(dial);
    if (!r) co_return Err(std::move(r.error()));
    co_return true;
}

HandshakeVia node_handshake(std::shared_ptr<Lifecycle> lifecycle) {
    return [lifecycle](SocketAddr addr, std::array<uint8_t, 32> key, uint64_t peer) {
        return dial_through_node(lifecycle, addr, key, peer);
    };
}

Result<void, TraversalError> to_result(const TraversalOutcome& out) {
    if (out.error) return Err(*out.error);
    return {};
}

UpgradeDeps upgrade_deps(const MeshNode& node) {
    UpgradeDeps deps;
    deps.ctx = make_traversal_context(node);
    deps.dial = [lifecycle = node.lifecycle()](SocketAddr addr, std::array<uint8_t, 32> key, uint64_t peer,
                                                uint64_t) { return upgrade_through_node(lifecycle, addr, key, peer); };
    deps.peer_holds_our_key = node.core()->config.announce_noise_pubkey;
    deps.handshake_retries = node.core()->config.handshake_retries;
    deps.retry_step = node.core()->config.timings.handshake_retry_step;
    return deps;
}

}  // namespace

rt::Task<Result<void, TraversalError>> MeshNode::connect_direct(uint64_t peer_node_id,
                                                                std::array<uint8_t, 32> peer_public_key,
                                                                uint64_t coordinator) {
    DirectConnector dc{make_traversal_context(*this), node_handshake(lifecycle_)};
    auto call = mesh::connect_direct(std::move(dc), peer_node_id, peer_public_key, coordinator);
    const TraversalOutcome out = co_await std::move(call);
    if (!out.error) (void)nat_->peer_static_keys.insert(peer_node_id, peer_public_key);
    co_return to_result(out);
}

rt::Task<Result<void, TraversalError>> MeshNode::connect_direct_auto(uint64_t peer_node_id,
                                                                     std::array<uint8_t, 32> peer_public_key) {
    DirectConnector dc{make_traversal_context(*this), node_handshake(lifecycle_)};
    auto call = mesh::connect_direct_auto(std::move(dc), peer_node_id, peer_public_key);
    const TraversalOutcome out = co_await std::move(call);
    if (!out.error) (void)nat_->peer_static_keys.insert(peer_node_id, peer_public_key);
    co_return to_result(out);
}

bool wants_direct_upgrade(const MeshNode& node) { return node.core()->config.auto_direct_upgrade; }

rt::Task<void> make_direct_upgrade_loop(const MeshNode& node, rt::CancellationToken) {
    return direct_upgrade_loop(node.lifecycle(), make_traversal_context(node), upgrade_deps, nullptr);
}

}  // namespace zor::mesh
