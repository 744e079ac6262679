#include <gtest/gtest.h>

#include "wire/replay_window.h"

namespace zor::wire {
namespace {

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

TEST(ReplayWindow, TopCounterAndExhaustion) {
  ReplayWindow fresh;
  EXPECT_FALSE(fresh.check_and_update(UINT64_MAX));
  EXPECT_TRUE(fresh.check_and_update(UINT64_MAX - 1)) << "any first counter below 2^64 - 1";
  EXPECT_EQ(fresh.next(), UINT64_MAX);
  EXPECT_FALSE(fresh.check_and_update(UINT64_MAX - 2)) << "an exhausted window refuses everything";
}

}  // namespace
}  // namespace zor::wire
