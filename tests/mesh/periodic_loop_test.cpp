// The periodic loop shape every maintenance loop of a node shares.
#include "mesh/loops/periodic.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "node_test_util.h"
#include "rt/join.h"
#include "support/wait.h"

namespace zor::mesh {
namespace {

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

}  // namespace
}  // namespace zor::mesh
