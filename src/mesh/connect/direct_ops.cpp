// MeshNode::connect_direct(_auto) and the upgrade loop's row: the free
// coroutines of direct_connect.h and direct_upgrade.h with the node's own
// handshake. A handshake reaches the node through the lifecycle's weak
// self-reference only for the call it makes.
#include "mesh/connect/direct_ops.h"

#include "mesh/connect/direct_connect.h"
#include "mesh/connect/direct_upgrade.h"
#include "mesh/connect/routed_handshake.h"
#include "mesh/connect/traversal_arms.h"
#include "mesh/connect/traversal_journal.h"
#include "mesh/capability/capability_index.h"
#include "mesh/capability_state.h"
#include "mesh/config.h"
#include "mesh/lifecycle.h"
#include "mesh/nat_state.h"
#include "mesh/node.h"
#include "mesh/node_core.h"
#include "mesh/liveness.h"
#include "mesh/peer_table.h"
#include "mesh/session/failure_detector.h"
#include "mesh/session/install.h"
#include "rt/time.h"

namespace zor::mesh {
namespace {

// Dials `addr` for `peer` with the routed-connect handshake and installs
// the session on a path through `addr` (the peer's own address for a
// direct session, a relay's for a relayed one).
rt::Task<Result<void, std::string>> dial_through_node(std::shared_ptr<Lifecycle> lifecycle, SocketAddr addr,
                                                      std::array<uint8_t, 32> key, uint64_t peer) {
    const std::shared_ptr<MeshNode> node = lifecycle->self();
    if (!node) co_return Err(std::string("MeshNode has been shut down"));
    auto dial = node->connect_via(addr, key, peer);
    auto r = co_await std::move(dial);
    if (!r) co_return Err(r.error().display());
    co_return Result<void, std::string>{};
}

// The upgrade's dial: one routed handshake aimed straight at `addr`, and
// the direct session installed only over `expected_session` (a reconnect
// meanwhile wins). True when it was installed.
rt::Task<Result<bool, std::string>> upgrade_through_node(std::shared_ptr<Lifecycle> lifecycle, SocketAddr addr,
                                                         std::array<uint8_t, 32> key, uint64_t peer,
                                                         uint64_t expected_session) {
    const std::shared_ptr<MeshNode> node = lifecycle->self();
    if (!node) co_return Err(std::string("MeshNode has been shut down"));
    const net::PeerAddr path = net::PeerAddr::udp(addr);
    auto shake = node->routed_handshake(path, key, peer);
    auto done = co_await std::move(shake);
    if (!done) co_return Err(done.error().display());
    const InstallOutcome installed =
        install_session(*node, peer, PeerPath::direct(path), done->keys, /*replace_only=*/true, expected_session);
    if (!installed.installed) co_return false;
    node->liveness()->detector->refresh(peer, path, installed.session_id, monotonic_nanos());
    co_return true;
}

HandshakeVia node_handshake(std::shared_ptr<Lifecycle> lifecycle) {
    return [lifecycle](SocketAddr addr, std::array<uint8_t, 32> key, uint64_t peer) {
        return dial_through_node(lifecycle, addr, key, peer);
    };
}

struct Classes {
    NatClass local = NatClass::Unknown;
    NatClass peer = NatClass::Unknown;
};

Classes classes_of(const MeshNode& node, uint64_t peer) {
    const auto caps = node.capabilities() ? node.capabilities()->index : nullptr;
    return Classes{node.nat()->current_class(), caps ? advertised_nat_class(*caps, peer) : NatClass::Unknown};
}

void journal(NatState& nat, TraversalAction action, uint64_t peer, const TraversalOutcome& out, Classes at_start,
             uint64_t started_ns) {
    const uint64_t now = monotonic_nanos();
    nat.journal->record(
        journal_entry(action, peer, out, at_start.local, at_start.peer, now > started_ns ? now - started_ns : 0));
}

// One journal entry per call: the outcome's, or "cancelled" when the call
// is dropped before it has one (its task aborted) or ends failed because
// the node is shutting down under it.
struct CallRecord {
    std::shared_ptr<NatState> nat;
    std::shared_ptr<Lifecycle> lifecycle;
    TraversalAction action;
    uint64_t peer = 0;
    Classes at_start;
    uint64_t started = monotonic_nanos();
    bool done = false;
    uint64_t elapsed() const {
        const uint64_t now = monotonic_nanos();
        return now > started ? now - started : 0;
    }
    void finish(const TraversalOutcome& out) {
        done = true;
        if (out.path == TraversalPath::Failed && lifecycle && lifecycle->shutdown_begun()) {
            nat->journal->record(cancelled_entry(action, peer, elapsed()));
            return;
        }
        journal(*nat, action, peer, out, at_start, started);
    }
    ~CallRecord() {
        if (!done) nat->journal->record(cancelled_entry(action, peer, elapsed()));
    }
};

Result<void, TraversalError> to_result(const TraversalOutcome& out) {
    if (out.error) return Err(*out.error);
    return {};
}

UpgradeDeps upgrade_deps(const MeshNode& node) {
    UpgradeDeps deps;
    deps.ctx = make_traversal_context(node);
    deps.dial = [lifecycle = node.lifecycle()](SocketAddr addr, std::array<uint8_t, 32> key, uint64_t peer,
                                                uint64_t expected) {
        return upgrade_through_node(lifecycle, addr, key, peer, expected);
    };
    deps.peer_holds_our_key = node.core()->config.announce_noise_pubkey;
    deps.handshake_retries = node.core()->config.handshake_retries;
    deps.retry_step = node.core()->config.timings.handshake_retry_step;
    return deps;
}

}  // namespace

rt::Task<Result<void, TraversalError>> MeshNode::connect_direct(uint64_t peer_node_id,
                                                                std::array<uint8_t, 32> peer_public_key,
                                                                uint64_t coordinator) {
    CallRecord record{nat_, lifecycle_, TraversalAction::ConnectDirect, peer_node_id, classes_of(*this, peer_node_id)};
    DirectConnector dc{make_traversal_context(*this), node_handshake(lifecycle_)};
    auto call = mesh::connect_direct(std::move(dc), peer_node_id, peer_public_key, coordinator);
    const TraversalOutcome out = co_await std::move(call);
    if (!out.error) (void)nat_->peer_static_keys.insert(peer_node_id, peer_public_key);
    record.finish(out);
    co_return to_result(out);
}

rt::Task<Result<void, TraversalError>> MeshNode::connect_direct_auto(uint64_t peer_node_id,
                                                                     std::array<uint8_t, 32> peer_public_key) {
    CallRecord record{nat_, lifecycle_, TraversalAction::ConnectDirectAuto, peer_node_id, classes_of(*this, peer_node_id)};
    DirectConnector dc{make_traversal_context(*this), node_handshake(lifecycle_)};
    auto call = mesh::connect_direct_auto(std::move(dc), peer_node_id, peer_public_key);
    const TraversalOutcome out = co_await std::move(call);
    if (!out.error) (void)nat_->peer_static_keys.insert(peer_node_id, peer_public_key);
    record.finish(out);
    co_return to_result(out);
}

bool wants_direct_upgrade(const MeshNode& node) { return node.core()->config.auto_direct_upgrade; }

rt::Task<void> make_direct_upgrade_loop(const MeshNode& node, rt::CancellationToken) {
    auto ctx = make_traversal_context(node);
    // The attempt's classes are read as it ends: the skip and dial
    // decisions in between read the same two sources.
    auto record = [ctx](uint64_t peer, const TraversalOutcome& out, uint64_t elapsed_ns) {
        const NatClass peer_class =
            ctx->capabilities ? advertised_nat_class(*ctx->capabilities, peer) : NatClass::Unknown;
        ctx->nat->journal->record(
            journal_entry(TraversalAction::Upgrade, peer, out, ctx->nat->current_class(), peer_class, elapsed_ns));
    };
    return direct_upgrade_loop(node.lifecycle(), ctx, upgrade_deps, std::move(record));
}

}  // namespace zor::mesh
