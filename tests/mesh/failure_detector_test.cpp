#include "mesh/session/failure_detector.h"

#include <gtest/gtest.h>

#include <map>
#include <vector>

namespace zor::mesh {
namespace failure_detector_test {

constexpr uint64_t kMs = 1'000'000;
constexpr uint64_t kSec = 1'000'000'000;
const net::PeerAddr addr_a = net::PeerAddr::udp(SocketAddr::v4({10, 0, 0, 1}, 1));
const net::PeerAddr addr_b = net::PeerAddr::udp(SocketAddr::v4({10, 0, 0, 2}, 2));

struct Recorder {
  std::vector<PeerHealthEvent> failures, recoveries;
  PeerHealthHandlers handlers() {
    return {[this](const PeerHealthEvent& e) { failures.push_back(e); },
            [this](const PeerHealthEvent& e) { recoveries.push_back(e); }};
  }
};

TEST(FailureDetector, SilenceRaisesTheStateAtTheThresholdsAndReportsAFailureOnce) {
  Recorder rec;
  auto book = std::make_shared<PeerAddressBook>();
  FailureDetector d({}, book, rec.handlers());
  const uint64_t t0 = 100 * kSec;
  d.refresh(9, addr_a, 44, t0);
  EXPECT_EQ(book->get(9), addr_a);
  EXPECT_EQ(d.tracked_count(), 1u);

  struct Step {
    uint64_t silence_ns;
    uint32_t missed;
    PeerState state;
    size_t failures;
  };
  const Step steps[] = {
      {5 * kSec, 0, PeerState::healthy, 0},          // not above the base interval: untouched
      {9900 * kMs, 1, PeerState::healthy, 0},
      {10 * kSec, 2, PeerState::suspected, 0},
      {15 * kSec, 3, PeerState::failed, 1},          // reported, failure_seq 1
      {20 * kSec, 4, PeerState::failed, 1},          // not again
      {12 * kSec, 2, PeerState::failed, 1},          // a failed peer is not lowered by silence
  };
  for (const auto& s : steps) {
    d.evaluate(t0 + s.silence_ns);
    const FailureEntry e = *d.entry(9);
    EXPECT_EQ(e.missed_intervals, s.missed) << s.silence_ns;
    EXPECT_EQ(e.state, s.state) << s.silence_ns;
    EXPECT_EQ(rec.failures.size(), s.failures) << s.silence_ns;
  }
  ASSERT_EQ(rec.failures.size(), 1u);
  const PeerHealthEvent& f = rec.failures[0];
  EXPECT_EQ(f.node_id, 9u);
  EXPECT_EQ(f.session_id, 44u);
  EXPECT_EQ(f.failure_seq, 1u);
  EXPECT_EQ(f.generation, 1u);
  EXPECT_EQ(f.addr, addr_a);
  EXPECT_FALSE(f.recovered);
  EXPECT_EQ(d.failures_total(), 1u);
  EXPECT_EQ(d.failed_peers(), std::vector<uint64_t>{9});
}

TEST(FailureDetector, AJumpPastBothThresholdsFailsOnceAndARefreshRecovers) {
  Recorder rec;
  auto book = std::make_shared<PeerAddressBook>();
  FailureDetector d({}, book, rec.handlers());
  d.refresh(1, addr_a, 5, 0);
  d.refresh(2, addr_a, 6, 0);
  d.evaluate(4 * kSec);
  EXPECT_EQ(d.entry(1)->state, PeerState::healthy);
  auto failed = d.evaluate(16 * kSec);  // 4 s -> 16 s: straight to failed
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_EQ(rec.failures.size(), 2u);
  EXPECT_NE(failed[0].failure_seq, failed[1].failure_seq);

  // Heard again, from a new address and session: a recovery with a new
  // generation; the address book follows.
  const uint64_t failed_generation = d.entry(1)->generation;
  auto recovery = d.refresh(1, addr_b, 7, 17 * kSec);
  ASSERT_TRUE(recovery);
  EXPECT_TRUE(recovery->recovered);
  EXPECT_EQ(recovery->session_id, 7u);
  EXPECT_EQ(recovery->addr, addr_b);
  EXPECT_GT(recovery->generation, failed_generation);
  EXPECT_EQ(book->get(1), addr_b);
  ASSERT_EQ(rec.recoveries.size(), 1u);
  EXPECT_EQ(rec.recoveries[0].generation, recovery->generation);
  EXPECT_TRUE(d.generation_matches(1, recovery->generation));
  EXPECT_FALSE(d.generation_matches(1, failed_generation));
  EXPECT_FALSE(d.generation_matches(99, 0));
  EXPECT_EQ(d.entry(1)->state, PeerState::healthy);
  EXPECT_EQ(d.entry(1)->heartbeat_count, 2u);
  EXPECT_EQ(d.recoveries_total(), 1u);
  // A refresh of a healthy peer is no recovery; no session id keeps the old one.
  EXPECT_FALSE(d.refresh(1, addr_b, std::nullopt, 18 * kSec));
  EXPECT_EQ(d.entry(1)->session_id, 7u);

  // Failing again is reported again, with the next failure_seq.
  auto again = d.evaluate(18 * kSec + 15 * kSec);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].failure_seq, 3u);
  EXPECT_EQ(d.failures_total(), 3u);
}

TEST(FailureDetector, InstantArithmeticSaturates) {
  struct Case {
    const char* what;
    Duration base;
    uint64_t heard, now;
    PeerState state;
    uint32_t missed;
  };
  const Case cases[] = {
      // Heard at the largest instant, evaluated at 0: no silence.
      {"heard at max", Duration::from_secs(5), UINT64_MAX, 0, PeerState::healthy, 0},
      // The whole range of instants as silence.
      {"silent from 0 to max", Duration::from_secs(5), 0, UINT64_MAX, PeerState::failed,
       static_cast<uint32_t>(UINT64_MAX / (5 * kSec))},
      // A count beyond 32 bits saturates instead of wrapping to a small one.
      {"1 ns base", Duration::from_nanos(1), 0, (uint64_t{1} << 32) + 1, PeerState::failed, UINT32_MAX},
      {"zero base", Duration::zero(), 0, uint64_t{1} << 40, PeerState::failed, UINT32_MAX},
      // The largest base interval is never exceeded.
      {"max base", Duration::max(), 0, UINT64_MAX, PeerState::healthy, 0},
  };
  for (const auto& c : cases) {
    FailureDetector d(FailureDetectorConfig{c.base, 3, 2}, std::make_shared<PeerAddressBook>());
    d.refresh(1, addr_a, 1, c.heard);
    d.evaluate(c.now);
    EXPECT_EQ(d.entry(1)->state, c.state) << c.what;
    EXPECT_EQ(d.entry(1)->missed_intervals, c.missed) << c.what;
  }
}

TEST(FailureDetector, ForgetHonoursTheSessionItWasGiven) {
  FailureDetector d({}, std::make_shared<PeerAddressBook>());
  d.refresh(1, addr_a, 10, 0);
  d.refresh(2, addr_a, 20, 0);
  EXPECT_FALSE(d.forget(1, 11));  // a newer session took over
  EXPECT_TRUE(d.forget(1, 10));
  EXPECT_TRUE(d.forget(2, 0));    // 0: whatever it records
  EXPECT_FALSE(d.forget(3, 0));
  EXPECT_EQ(d.tracked_count(), 0u);
  EXPECT_FALSE(d.set_identity(1, {}, 0));  // no longer tracked
}

TEST(LivenessLimits, MultiplesOfTheSessionTimeoutSaturate) {
  const auto normal = LivenessLimits::from_session_timeout(Duration::from_secs(30));
  EXPECT_EQ(normal.sweep_ttl, Duration::from_secs(90));
  EXPECT_EQ(normal.eviction_idle_limit, Duration::from_secs(900));
  const auto half = LivenessLimits::from_session_timeout(Duration{0, 500'000'000});
  EXPECT_EQ(half.sweep_ttl, (Duration{1, 500'000'000}));
  EXPECT_EQ(half.eviction_idle_limit, Duration::from_secs(15));
  const auto huge = LivenessLimits::from_session_timeout(Duration::from_secs(uint64_t{1} << 63));
  EXPECT_EQ(huge.sweep_ttl, Duration::max());
  EXPECT_EQ(huge.eviction_idle_limit, Duration::max());
  EXPECT_EQ(LivenessLimits::from_session_timeout(Duration::max()).sweep_ttl, Duration::max());
}

TEST(Eviction, OnlyFailedPeersWithASessionIdleBeyondTheLimitAreChosen) {
  const uint64_t now = 2'000'000 * kSec;
  const Duration limit = LivenessLimits::from_session_timeout(Duration::from_secs(30)).eviction_idle_limit;
  const std::map<uint64_t, SessionActivity> sessions = {
      {1, {11, now - 900 * kSec}},      // exactly at the limit: kept
      {2, {22, now - 900 * kSec - 1}},  // 1 ns beyond: evicted
      {3, {33, now + 5 * kSec}},        // activity after now: idle 0
      {5, {55, 0}},                     // idle for ages
  };
  auto lookup = [&](uint64_t id) -> std::optional<SessionActivity> {
    auto it = sessions.find(id);
    if (it == sessions.end()) return std::nullopt;
    return it->second;
  };
  const std::vector<uint64_t> failed = {1, 2, 3, 4, 5};  // 4 has no session: skipped
  EXPECT_EQ(choose_evictions(failed, lookup, now, limit),
            (std::vector<EvictionChoice>{{2, 22}, {5, 55}}));
  // The largest limit never evicts, even at the largest instant.
  EXPECT_TRUE(choose_evictions(failed, lookup, UINT64_MAX, Duration::max()).empty());
  EXPECT_EQ(choose_evictions(failed, lookup, UINT64_MAX, Duration::zero()).size(), 4u);
}

TEST(Eviction, TheDecisionFollowsTheDetectorAndTheBookKeepsAMovedPeer) {
  auto book = std::make_shared<PeerAddressBook>();
  FailureDetector d({}, book);
  d.refresh(1, addr_a, 10, 0);
  d.refresh(2, addr_b, 20, 0);
  d.evaluate(20 * kSec);
  d.refresh(2, addr_b, 20, 20 * kSec);  // 2 came back
  const std::vector<uint64_t> failed = d.failed_peers();
  ASSERT_EQ(failed, std::vector<uint64_t>{1});
  auto chosen = choose_evictions(
      failed, [](uint64_t) { return std::optional<SessionActivity>({10, 0}); }, 1000 * kSec, Duration::from_secs(1));
  ASSERT_EQ(chosen.size(), 1u);
  // The peer moved before the removal: its new address stays in the book.
  book->record(1, addr_b);
  EXPECT_FALSE(book->forget_if(1, addr_a));
  EXPECT_EQ(book->get(1), addr_b);
  EXPECT_TRUE(d.forget(chosen[0].node_id, chosen[0].session_id));
  EXPECT_TRUE(book->forget_if(2, addr_b));
  EXPECT_FALSE(book->get(2));
}

}  // namespace failure_detector_test
}  // namespace zor::mesh
