// The node's organisation state: the admission replay cache is built at
// construction from the node's own limits.
#include <gtest/gtest.h>

#include "identity/entity.h"
#include "mesh/node.h"
#include "mesh/org_state.h"
#include "node_test_util.h"

namespace zor::mesh {
namespace {

using testing::NodeTest;
using namespace std::chrono_literals;

TEST_F(NodeTest, ReplayCacheIsBuiltWithTheNodesLimits) {
    auto cfg = loopback_config();
    cfg.admission_replay = {.max_entries = 2, .max_entries_per_caller = 1, .owner_reserved_entries = 1,
                            .max_entries_per_external_org = 1};
    auto r = run(MeshNode::create(identity::EntityKeypair::generate(), std::move(cfg)));
    ASSERT_TRUE(r.has_value()) << r.error().display();
    auto node = std::move(*r);
    auto replay = node->org()->replay;
    ASSERT_TRUE(replay);
    Id32 own{}, other{}, a{}, b{}, c{};
    own.fill(1);
    other.fill(2);
    a.fill(3);
    b.fill(4);
    c.fill(5);
    const auto now = ReplayInstant{} + 100s;
    EXPECT_EQ(replay->admit(a, other, own, 1, a, now + 5s, now), ReplayVerdict::Recorded);
    EXPECT_EQ(replay->admit(b, other, own, 1, a, now + 5s, now), ReplayVerdict::ExternalOrgFull);
    EXPECT_EQ(replay->admit(b, own, own, 1, a, now + 5s, now), ReplayVerdict::Recorded);
    EXPECT_EQ(replay->admit(c, own, own, 1, a, now + 5s, now), ReplayVerdict::CacheFull);
}

}  // namespace
}  // namespace zor::mesh
