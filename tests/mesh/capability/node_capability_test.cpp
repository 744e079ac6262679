// The capability fold as a built node wires it: the kind-1 handler in the
// fold registry, the expiry sweeper as a background row, a failed peer's
// records leaving the fold, and tool watches that end with the node.
// g++ 12 reports Asio's coroutine frame allocator as a mismatched new/delete
// pair in some coroutines of this file (a known false positive: both sides
// are awaitable_frame_base's own operators).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <gtest/gtest.h>

#include "identity/entity.h"
#include "identity/test_keys.h"
#include "mesh/capability/capability_fold_handler.h"
#include "mesh/capability/capability_index.h"
#include "mesh/capability/tools.h"
#include "mesh/capability_state.h"
#include "mesh/fold_registry.h"
#include "mesh/lifecycle.h"
#include "mesh/liveness.h"
#include "mesh/node.h"
#include "mesh/node_core.h"
#include "mesh/peer_table.h"
#include "mesh/node_test_util.h"
#include "mesh/session_fixture.h"

namespace zor::mesh {
namespace capability_node_capability_test {

class NodeCapabilityTest : public testing::NodeTest {
protected:
    std::shared_ptr<MeshNode> make() {
        auto r = run(MeshNode::create(identity::EntityKeypair::generate(), loopback_config()));
        EXPECT_TRUE(r) << r.error().display();
        return r ? *r : nullptr;
    }
};

capability::CapabilityAnnouncement tool_announcement(uint64_t node, uint64_t version, std::string tool_id) {
    capability::CapabilityAnnouncement a;
    a.node_id = node;
    a.version = version;
    capability::ToolCapability t;
    t.tool_id = std::move(tool_id);
    a.capabilities.set_tools({t});
    return a;
}

TEST_F(NodeCapabilityTest, KindOneRecordsReachTheFoldAndTheSweeperRuns) {
    auto node = make();
    ASSERT_TRUE(node);
    auto index = node->capabilities()->index;
    ASSERT_TRUE(index);
    const auto kp = identity::testing::keypair_a();
    const uint64_t origin = identity::derive_node_id(kp.entity_id());
    capability::CapabilityFoldRecord p;
    p.tags = {"zrpc:svc"};
    // A lifetime of 0 s: due at once, so the sweeper's first pass removes it.
    identity::FoldEnvelopeHeader h{identity::kFoldKindCapability, 0, origin, 1, 0, 0, 0};
    const auto wire = identity::encode_signed_fold_envelope<CapabilityCodec>(h, p, kp);
    auto routed = node->core()->folds->route(wire, kp.entity_id());
    ASSERT_TRUE(routed) << routed.error().display();
    EXPECT_EQ(*routed, static_cast<uint8_t>(ApplyOutcome::Inserted));
    capability::CapabilityFilter f;
    f.require_tags = {"zrpc:svc"};
    EXPECT_EQ(node->find_nodes(f), (std::vector<uint64_t>{origin}));
    // "same_subnet" without a subnet policy: only the node itself.
    EXPECT_TRUE(node->find_nodes_scoped(f, capability::ScopeFilter{capability::ScopeFilter::Kind::SameSubnet, {}})
                    .empty());
    const auto stats = node->core()->folds->stats();
    EXPECT_TRUE(std::any_of(stats.begin(), stats.end(), [](const auto& s) { return s.name_prefix == "fold:cap:"; }));

    ASSERT_TRUE(node->start());
    const auto rows = node->lifecycle()->task_names();
    EXPECT_NE(std::find(rows.begin(), rows.end(), "capability_fold_sweeper"), rows.end());
    EXPECT_TRUE(testing::wait_until([&] { return index->size() == 0; }));
    EXPECT_EQ(index->stats().expired, 1u);
    run(node->shutdown());
}

TEST_F(NodeCapabilityTest, AFailedPeersRecordsLeaveTheFold) {
    auto node = make();
    ASSERT_TRUE(node);
    auto index = node->capabilities()->index;
    auto sock = *net::UdpTransport::bind(rt->executor(), testing::loopback(), 1 << 20, 1 << 20);
    auto [mine, theirs] = testing::handshake_keys();
    const net::PeerAddr at = net::PeerAddr::udp(sock->local_addr());
    node->peers()->sessions.insert(2, SessionEntry{net::PeerSession::create(mine, at, 1, false), at});
    ASSERT_TRUE(apply_capability_announcement(*index, tool_announcement(2, 1, "t"), true));
    ASSERT_TRUE(apply_capability_announcement(*index, tool_announcement(3, 1, "t"), true));

    auto detector = node->liveness()->detector;
    const uint64_t t0 = monotonic_nanos();
    detector->refresh(2, at, node->peers()->session_of(2)->session_id(), t0);
    ASSERT_EQ(detector->evaluate(t0 + Duration::from_secs(15).as_nanos_saturating()).size(), 1u);
    EXPECT_EQ(index->origins(), (std::vector<uint64_t>{3}));
    EXPECT_EQ(index->moved_count(), 1u);
    EXPECT_EQ((*list_tools(*index))[0].node_count, 1u);
}

TEST_F(NodeCapabilityTest, AToolWatchEndsAtShutdownAndHoldsNoNode) {
    auto node = make();
    ASSERT_TRUE(node);
    ASSERT_TRUE(node->start());
    auto w = node->watch_tools(std::nullopt, std::nullopt);
    ASSERT_TRUE(w);
    ASSERT_TRUE(apply_capability_announcement(*node->capabilities()->index, tool_announcement(5, 1, "t"), true));
    auto added = run(rt::timeout(std::chrono::seconds(30), w->next()));
    ASSERT_TRUE(added && *added);
    EXPECT_EQ((*added)->kind, ToolListChange::Kind::Added);

    run(node->shutdown());
    auto end = run(rt::timeout(std::chrono::seconds(30), w->next()));
    ASSERT_TRUE(end);
    EXPECT_FALSE(*end);  // the stream ended with the node
    // A watch asked for after shutdown ends at once.
    auto late = node->watch_tools(std::nullopt, std::nullopt);
    ASSERT_TRUE(late);
    auto late_end = run(rt::timeout(std::chrono::seconds(30), late->next()));
    ASSERT_TRUE(late_end);
    EXPECT_FALSE(*late_end);
    std::weak_ptr<MeshNode> weak = node;
    node.reset();
    EXPECT_TRUE(weak.expired());  // the watch kept no reference to the node
}

}  // namespace capability_node_capability_test
}  // namespace zor::mesh
