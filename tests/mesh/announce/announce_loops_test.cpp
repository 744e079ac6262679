// The announcement loops on a started node without peers: the periodic
// re-announcement and its lifetime, and the change loop answering a burst of
// registry changes once. Shrunk periods; every wait has a deadline.
#include <gtest/gtest.h>

#include <string>

#include "identity/entity.h"
#include "mesh/announce/announce_state.h"
#include "mesh/capability_state.h"
#include "mesh/node.h"
#include "mesh/rpc_state.h"
#include "../node_test_util.h"
#include "support/wait.h"

namespace zor::mesh {
namespace announce_announce_loops_test {

using zor::testing::wait_until;

class AnnounceLoopsTest : public testing::NodeTest {
protected:
    std::shared_ptr<MeshNode> started(Duration interval, Duration debounce) {
        auto cfg = loopback_config();
        cfg.reannounce_interval = interval;
        cfg.reannounce_debounce = debounce;
        auto r = run(MeshNode::create(identity::EntityKeypair::generate(), std::move(cfg)));
        EXPECT_TRUE(r) << r.error().display();
        EXPECT_TRUE((*r)->start());
        return *r;
    }
    static AnnounceState& state(const MeshNode& n) { return *n.capabilities()->announce; }
};

TEST_F(AnnounceLoopsTest, PeriodicLoopReannouncesWithTwiceTheLargerOfPeriodAndFloor) {
    // A 0.2 s period under the 10 s floor: a 20 s lifetime.
    auto n = started(Duration::from_millis(200), Duration::max());
    ASSERT_TRUE(wait_until([&] { return state(*n).builds.load() >= 2; }));
    auto last = state(*n).last.load();
    ASSERT_TRUE(last);
    EXPECT_EQ(last->record.ttl_secs, 20u);
    run(n->shutdown());
}

TEST_F(AnnounceLoopsTest, ABurstOfRegistryChangesIsAnsweredByOneReannouncement) {
    // A debounce far longer than the ten changes take, even on a loaded machine.
    auto n = started(Duration::max(), Duration::from_secs(1));
    for (int i = 0; i < 10; ++i) n->rpc()->rpc_services->serve("svc" + std::to_string(i), ServiceAccess::Public);
    ASSERT_TRUE(wait_until([&] {
        auto last = state(*n).last.load();
        return last && last->record.capabilities.tags.size() >= 10;
    })) << state(*n).builds.load() << " builds, change version "
                                 << state(*n).change->subscribe().version();
    // With the periodic loop off, a change-triggered build lives 300 s.
    EXPECT_EQ(state(*n).last.load()->record.ttl_secs, 300u);
    run(n->shutdown());
    EXPECT_EQ(state(*n).builds.load(), 1u);
}

TEST_F(AnnounceLoopsTest, ShutdownDuringTheDebounceAnnouncesNothing) {
    auto n = started(Duration::max(), Duration::from_secs(30));
    n->rpc()->rpc_services->serve("svc", ServiceAccess::Public);
    run(n->shutdown());
    EXPECT_EQ(state(*n).builds.load(), 0u);
}

}  // namespace announce_announce_loops_test
}  // namespace zor::mesh
