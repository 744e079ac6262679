#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>

#include "wire/replay_window.h"

namespace zor::wire {
namespace replay_window_test {

TEST(ReplayWindow, ReplaysAndReordering) {
  ReplayWindow w;
  EXPECT_TRUE(w.check_and_update(5));
  EXPECT_FALSE(w.check_and_update(5));
  EXPECT_TRUE(w.check_and_update(3));
  EXPECT_FALSE(w.check_and_update(3));
  EXPECT_TRUE(w.check_and_update(0));
  EXPECT_TRUE(w.check_and_update(6));
  EXPECT_FALSE(w.check_and_update(0));
  EXPECT_EQ(w.next(), 7u);
}

TEST(ReplayWindow, EdgesOfThe1024CounterWindow) {
  ReplayWindow w;
  EXPECT_TRUE(w.check_and_update(2000));
  EXPECT_TRUE(w.check_and_update(977));   // distance 1023
  EXPECT_FALSE(w.check_and_update(976));  // distance 1024
  EXPECT_FALSE(w.check_and_update(977));

  ReplayWindow jump;
  EXPECT_TRUE(jump.check_and_update(10));
  EXPECT_TRUE(jump.check_and_update(5000));
  EXPECT_FALSE(jump.check_and_update(11)) << "too old after the jump";
  EXPECT_FALSE(jump.check_and_update(10));
}

TEST(ReplayWindow, ShiftCarriesAcrossWords) {
  // Accept every counter 0..199, then move by amounts that straddle words.
  ReplayWindow w;
  for (uint64_t c = 0; c < 200; ++c) ASSERT_TRUE(w.check_and_update(c));
  ASSERT_TRUE(w.check_and_update(200 + 63));  // shift 64
  ASSERT_TRUE(w.check_and_update(200 + 63 + 65));  // shift 65
  for (uint64_t c = 0; c < 200; ++c) EXPECT_FALSE(w.check_and_update(c)) << c;
  for (uint64_t c = 200; c < 263; ++c) EXPECT_TRUE(w.check_and_update(c)) << c;
  for (uint64_t c = 264; c < 328; ++c) EXPECT_TRUE(w.check_and_update(c)) << c;
  for (uint64_t c = 0; c < 329; ++c) EXPECT_FALSE(w.check_and_update(c)) << c;
}

TEST(ReplayWindow, AgreesWithASetOfAcceptedCountersOverManyLaps) {
  // An independent model: a counter is accepted when it was never accepted
  // and is at most 1023 below the highest accepted one (or above it).
  // Mostly in order, with reordering, duplicates and jumps of every size
  // around the window's width, so the ring wraps many times.
  std::mt19937_64 rng(7);
  ReplayWindow w;
  std::set<uint64_t> seen;
  uint64_t next = 0;
  uint64_t top = 0;
  for (int i = 0; i < 200000; ++i) {
    const uint64_t r = rng() % 1000;
    uint64_t c;
    if (r < 700) {
      c = top++;
    } else if (r < 990) {
      // Late or replayed: just behind the top, or anywhere near the edge.
      const uint64_t back = r < 900 ? rng() % 8 : rng() % 1100;
      c = top - std::min<uint64_t>(top, back);
    } else {
      // A jump over some counters; the rare wide ones empty the window.
      const uint64_t jumps[] = {1, 2, 3, 63, 64, 65, 1023, 1025};
      top += jumps[rng() % 8];
      c = top;
    }
    const bool expect = !seen.contains(c) && (c >= next || next - 1 - c < REPLAY_WINDOW_BITS);
    ASSERT_EQ(w.check_and_update(c), expect) << "step " << i << " counter " << c << " next " << next;
    if (expect) {
      seen.insert(c);
      next = std::max(next, c + 1);
    }
    if (seen.size() > 4096) seen.erase(seen.begin(), seen.lower_bound(next - std::min<uint64_t>(next, 2048)));
  }
  EXPECT_EQ(w.next(), next);
}

TEST(ReplayWindow, TopCounterAndExhaustion) {
  ReplayWindow fresh;
  EXPECT_FALSE(fresh.check_and_update(UINT64_MAX));
  EXPECT_TRUE(fresh.check_and_update(UINT64_MAX - 1)) << "any first counter below 2^64 - 1";
  EXPECT_EQ(fresh.next(), UINT64_MAX);
  EXPECT_FALSE(fresh.check_and_update(UINT64_MAX - 2)) << "an exhausted window refuses everything";
}

}  // namespace replay_window_test
}  // namespace zor::wire
