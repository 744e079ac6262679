// Fold-driven re-planning on four in-memory nodes: A subscribes to "temp"
// at R, which is served first by B and, after the fold changes, by D. Every
// send goes into a queue that `pump` hands to the destination's intake, on
// injected instants. Also the hand-over merge and the lookup pacing.
#include <gtest/gtest.h>

#include "mesh/sensing/replan.h"
#include "mesh/sensing/scheduler.h"
#include "sensing_nodes.h"

namespace zor::mesh::sensing {
namespace sensing_replan_test {

using namespace zor::mesh::sensing::testing;

class ReplanTest : public SensingNodesFixture {
 protected:
  // B and D are origins of "temp"; A and R sample nothing.
  Node a = make(1, std::nullopt, false), r = make(2, std::nullopt, false);
  Node b = make(3, Duration::from_millis(50)), d = make(4, Duration::from_millis(50));

  void SetUp() override {
    for (Node* x : {&a, &r, &b, &d}) join(*x);
  }
};

TEST(SensingRangeTest, HandOverKeepsTheShorterPeriodAndTheLongerWindow) {
  std::vector<SensingRange> ranges;
  merge_range(ranges, {SensingSubscriber::peer(9), Duration::from_secs(1), Duration::from_secs(10), {}});
  merge_range(ranges, {SensingSubscriber::peer(9), Duration::from_secs(2), Duration::from_secs(5), {}});
  ASSERT_EQ(ranges.size(), 1u);
  EXPECT_EQ(ranges[0].period, Duration::from_secs(1));
  EXPECT_EQ(ranges[0].window, Duration::from_secs(10));
  // Another peer is its own range; the other kinds merge by kind.
  merge_range(ranges, {SensingSubscriber::peer(8), Duration::from_secs(3), Duration::from_secs(3), {}});
  merge_range(ranges, {SensingSubscriber::audience(), Duration::from_secs(4), Duration::from_secs(1), {}});
  merge_range(ranges, {SensingSubscriber::audience(), Duration::from_secs(3), Duration::from_secs(2), {}});
  ASSERT_EQ(ranges.size(), 3u);
  EXPECT_EQ(ranges[2].period, Duration::from_secs(3));
  EXPECT_EQ(ranges[2].window, Duration::from_secs(2));
}

TEST_F(ReplanTest, TenAnnouncementsIn20msRunTwoLookups) {
  offer = {candidate(b.id())};
  ASSERT_TRUE(register_sensing_interest(a.n, r.id(), temp(), Duration::from_secs(1), Duration::from_secs(30), T0));
  pump(T0);
  lookups = 0;
  InterestLookupPacing pacing;
  std::vector<std::pair<uint64_t, Instant>> delayed;
  auto later = [&](std::string, uint64_t generation, Instant delay) { delayed.emplace_back(generation, delay); };
  for (int i = 0; i < 10; ++i) schedule_interest_lookups(r.n, pacing, later, T0 + i * 2 * kMs);
  EXPECT_EQ(lookups, 1);
  ASSERT_EQ(delayed.size(), 1u);
  EXPECT_EQ(delayed[0].second, 98 * kMs);  // 100 ms after the first
  run_delayed_lookup(r.n, pacing, "temp", delayed[0].first, T0 + 100 * kMs);
  EXPECT_EQ(lookups, 2);
  run_delayed_lookup(r.n, pacing, "temp", delayed[0].first, T0 + 101 * kMs);  // already ran
  EXPECT_EQ(lookups, 2);
  // 150 ms after the last run: at once.
  schedule_interest_lookups(r.n, pacing, later, T0 + 250 * kMs);
  EXPECT_EQ(lookups, 3);
  EXPECT_EQ(delayed.size(), 1u);

  // Sensing off: no lookup, nothing recorded.
  InterestLookupPacing idle;
  r.st->enabled = false;
  schedule_interest_lookups(r.n, idle, later, T0 + 10 * kSec);
  EXPECT_EQ(idle.size(), 0u);
  EXPECT_EQ(lookups, 3);
}

TEST_F(ReplanTest, ALookupHandsTheSubscriberOverToTheNewServingNode) {
  offer = {candidate(b.id())};
  ASSERT_TRUE(register_sensing_interest(a.n, r.id(), temp(), Duration::from_secs(1), Duration::from_secs(30), T0));
  pump(T0);
  ASSERT_EQ(count(r.id(), b.id(), 1), 1u);  // R bound B
  emission_pass(b.n, T0 + kSec);
  pump(T0 + kSec);
  EXPECT_EQ(attestations(r.id(), a.id(), b.id()), 1u);

  // B re-announces without "temp" and D announces it.
  offer = {candidate(d.id())};
  EXPECT_TRUE(lookup_interest(r.n, "temp", T0 + 2 * kSec));
  pump(T0 + 2 * kSec);
  EXPECT_EQ(count(r.id(), b.id(), 2), 1u);  // one Cancel to B
  EXPECT_EQ(count(r.id(), d.id(), 1), 1u);  // one OriginInterest to D
  {
    std::lock_guard lk(r.st->provider_mu);
    const auto& regs = r.st->provider.interest_registrations;
    ASSERT_EQ(regs.size(), 1u);
    EXPECT_EQ(regs.begin()->second.origins, std::vector<uint64_t>{d.id()});
    const SensingStreamKey at_d{"temp", sensing_interest_id(temp()), d.id()};
    const auto* sub = r.st->provider.engine->table().find_subscription(at_d, SensingSubscriber::peer(a.id()));
    ASSERT_NE(sub, nullptr);
    EXPECT_EQ(sub->interval, Duration::from_secs(1));
  }
  // B dropped R's subscription; A keeps receiving, now from D.
  {
    std::lock_guard lk(b.st->table_mu);
    EXPECT_EQ(b.st->table.size(), 0u);
  }
  emission_pass(d.n, T0 + 3 * kSec);
  pump(T0 + 3 * kSec);
  EXPECT_EQ(attestations(r.id(), a.id(), d.id()), 1u);
  // The same selection again changes nothing and sends nothing.
  const size_t sent = log.size();
  EXPECT_FALSE(lookup_interest(r.n, "temp", T0 + 4 * kSec));
  pump(T0 + 4 * kSec);
  EXPECT_EQ(log.size(), sent);
}

TEST_F(ReplanTest, NoCandidateLeftRemovesTheInterest) {
  offer = {candidate(b.id())};
  ASSERT_TRUE(register_sensing_interest(a.n, r.id(), temp(), Duration::from_secs(1), Duration::from_secs(30), T0));
  pump(T0);
  offer = {};
  EXPECT_TRUE(lookup_interest(r.n, "temp", T0 + kSec));
  pump(T0 + kSec);
  EXPECT_EQ(count(r.id(), b.id(), 2), 1u);
  std::lock_guard lk(r.st->provider_mu);
  EXPECT_TRUE(r.st->provider.interest_registrations.empty());
}

}  // namespace sensing_replan_test
}  // namespace zor::mesh::sensing
