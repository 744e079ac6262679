// The periodic loop shape every maintenance loop of a node shares.
#include "mesh/loops/periodic.h"

#include "mesh/announce/intake_tables.h"
#include "mesh/loops/maintenance_sweep.h"
#include "mesh/capability_state.h"
#include "mesh/config.h"
#include "mesh/node.h"
#include "mesh/org/discovery_table.h"
#include "mesh/route/forwarding.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "node_test_util.h"
#include "rt/join.h"
#include "support/wait.h"

namespace zor::mesh {
namespace periodic_loop_test {

using testing::NodeTest;
using zor::testing::wait_until;

using LoopTest = NodeTest;

rt::Task<void> count_pass(std::shared_ptr<std::atomic<int>> n) {
    n->fetch_add(1);
    co_return;
}

TEST_F(LoopTest, RunsOnePassPerTickUntilTheTokenIsCancelled) {
    rt::CancellationToken stop;
    auto passes = std::make_shared<std::atomic<int>>(0);
    auto loop = rt->spawn(loops::run_periodic(stop, Duration::from_millis(1), [passes] { return count_pass(passes); }));
    ASSERT_TRUE(wait_until([&] { return passes->load() >= 3; }));
    stop.cancel();
    EXPECT_TRUE(run(loop.join()).has_value());
}

TEST_F(LoopTest, TheFirstPassComesOnePeriodAfterTheStart) {
    rt::CancellationToken stop;
    auto passes = std::make_shared<std::atomic<int>>(0);
    // An hour-long period: the loop may not run a pass before the cancel.
    auto loop = rt->spawn(loops::run_periodic(stop, Duration::from_secs(3600), [passes] { return count_pass(passes); }));
    stop.cancel();
    EXPECT_TRUE(run(loop.join()).has_value());
    EXPECT_EQ(passes->load(), 0);
}

TEST_F(LoopTest, TheLargestPeriodSwitchesTheLoopOffButItStillEndsOnTheToken) {
    rt::CancellationToken stop;
    auto passes = std::make_shared<std::atomic<int>>(0);
    auto loop = rt->spawn(loops::run_periodic(stop, Duration::max(), [passes] { return count_pass(passes); }));
    EXPECT_FALSE(loop.is_finished());
    stop.cancel();
    EXPECT_TRUE(run(loop.join()).has_value());
    EXPECT_EQ(passes->load(), 0);
}


// One maintenance pass on injected instants: each table at its own edge.
TEST(MaintenanceSweep, EachTableAgesOutAtItsEdge) {
    constexpr uint64_t kSec = 1'000'000'000;
    MaintenanceTables t;
    t.announcement_seen = std::make_shared<AnnouncementSeen>(4);
    t.discovery = std::make_shared<OrgDiscoveryTable>();
    t.notifier = std::make_shared<OrgDiscoveryNotifier>();
    t.discovered = std::make_shared<DiscoveredNodeTable>(4);
    t.seen_lifetime = Duration::from_secs(600);
    t.discovered_idle = Duration::from_secs(30);

    const uint64_t t0 = 1000 * kSec;
    t.announcement_seen->record(SeenKey{1, 1, true}, t0);
    t.announcement_seen->record(SeenKey{2, 1, true}, t0 + 100'000'000);  // 0.1 s later
    t.announcement_seen->record(SeenKey{3, 1, true}, t0 + 900 * kSec);   // after the pass's instant
    t.discovered->note(7, t0);
    t.discovered->note(8, t0 + 1000);  // a microsecond later
    t.discovered->note(9, t0 + 900 * kSec);
    OrgEntryKey key;
    key.audience.scope.fill(1);
    key.provider.fill(2);
    OrgDiscoveryEntry entry;
    entry.payload = std::vector<std::uint8_t>{1};
    entry.announce_version = 1;
    entry.expires_at = 5000;
    ASSERT_EQ(t.discovery->commit(key, entry, {Digest32{}}, 100, [](const Digest32&) { return true; }),
              CommitOutcome::Inserted);
    const uint64_t published = t.notifier->published.load();

    // Seen entries go at 600 s of age, discovered nodes only past 30 s idle;
    // the discovery table's generation does not move, so nothing is
    // published; instants after now count as no age.
    auto r = maintenance_sweep_pass(t, t0 + 600 * kSec, 4999);
    EXPECT_EQ(r.seen, 1u);
    EXPECT_FALSE(t.announcement_seen->contains(SeenKey{1, 1, true}));
    EXPECT_TRUE(t.announcement_seen->contains(SeenKey{2, 1, true})) << "599.9 s old";
    EXPECT_TRUE(t.announcement_seen->contains(SeenKey{3, 1, true}));
    EXPECT_EQ(r.discovered, 2u);
    EXPECT_EQ(t.discovered->discovered_nodes(), 1u);
    EXPECT_EQ(t.discovered->evictions(), 2u);
    EXPECT_EQ(t.notifier->published.load(), published);

    r = maintenance_sweep_pass(t, t0 + 930 * kSec, 5000);
    EXPECT_EQ(r.discovered, 0u) << "idle exactly 30 s stays";
    r = maintenance_sweep_pass(t, t0 + 930 * kSec + 1000, 5000);
    EXPECT_EQ(r.discovered, 1u) << "a microsecond more and it goes";
    EXPECT_EQ(t.discovered->evictions(), 3u);
    EXPECT_EQ(t.discovered->discovered_nodes(), 0u);
    EXPECT_FALSE(t.discovery->entry(key)->payload) << "tombstoned at its expiry";
    EXPECT_NE(t.notifier->published.load(), published);
}

// A started node runs the sweep every capability_gc_interval with its
// timings' seen lifetime.
TEST_F(LoopTest, AStartedNodeSweepsAtItsCollectionInterval) {
    auto cfg = loopback_config();
    cfg.capability_gc_interval = Duration::from_millis(5);
    cfg.timings.announcement_seen_lifetime = Duration::from_millis(1);
    auto built = run(MeshNode::create(identity::EntityKeypair::generate(), std::move(cfg)));
    ASSERT_TRUE(built) << built.error().display();
    auto node = *built;
    ASSERT_TRUE(node->start());
    const SeenKey key{42, 1, true};
    node->capabilities()->announcement_seen->record(key, monotonic_nanos());
    EXPECT_TRUE(wait_until([&] { return !node->capabilities()->announcement_seen->contains(key); }));
    run(node->shutdown());
}

}  // namespace periodic_loop_test
}  // namespace zor::mesh
