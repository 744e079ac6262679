#include "vopex/sync_budget.h"

#include <gtest/gtest.h>

#include <limits>

namespace zor::vopex {
namespace sync_budget_test {

constexpr uint64_t kSec = 1'000'000'000;
constexpr uint64_t kT0 = 1000 * kSec;

struct Step {
  uint64_t at_s;  // instant: creation + at_s seconds + plus_ms milliseconds
  uint64_t plus_ms;
  uint64_t bytes;
  uint8_t mode;
  bool granted;
  double tokens_after;
  double debt_after;
};

// Runs the steps on a fresh budget of capacity and rate 1000 bytes/s, with
// background_fraction 0.3 (700 of the 1000 tokens are kept for foreground).
void run(const char* name, std::initializer_list<Step> steps) {
  SyncBudget b(1000.0, kT0);
  size_t i = 0;
  for (const auto& s : steps) {
    const uint64_t now = kT0 + s.at_s * kSec + s.plus_ms * 1'000'000;
    EXPECT_EQ(b.try_consume(s.bytes, s.mode, now, 0.3f), s.granted) << name << " step " << i;
    EXPECT_DOUBLE_EQ(b.state().tokens, s.tokens_after) << name << " step " << i;
    EXPECT_DOUBLE_EQ(b.state().debt, s.debt_after) << name << " step " << i;
    ++i;
  }
}

TEST(SyncBudget, RulesTable) {
  run("zero bytes always granted", {{0, 0, 0, 0, true, 1000, 0}, {0, 0, 0, 1, true, 1000, 0}});
  run("mode 0 takes then refills at the rate",
      {{0, 0, 600, 0, true, 400, 0}, {0, 0, 500, 0, false, 400, 0}, {0, 100, 500, 0, true, 0, 0}});
  run("mode 0 oversized from a full bucket empties it once",
      {{0, 0, 5000, 0, true, 0, 0}, {0, 0, 5000, 0, false, 0, 0}, {0, 999, 5000, 0, false, 999, 0},
       {1, 0, 5000, 0, true, 0, 0}});
  run("mode 0 request of exactly capacity from a full bucket is a plain take", {{0, 0, 1000, 0, true, 0, 0}});
  run("mode 1 within the background share",
      {{0, 0, 300, 1, true, 700, 0}, {0, 0, 1, 1, false, 700, 0}});
  run("mode 1 beyond the share: one small request per 60 s",
      {{60, 0, 1000, 0, true, 0, 0},    // drain the bucket (it refills fully in 1 s)
       {60, 0, 100, 1, false, 0, 0},    // exactly 60 s since creation, the first "grant": refused
       {60, 1, 101, 1, false, 1, 0},    // over a tenth of the capacity
       {60, 1, 100, 1, true, 0, 0},     // a small one after 60 s empties what is there
       {60, 2, 1, 1, false, 1, 0}});    // outside the share, and within 60 s of that grant
}

TEST(SyncBudget, BackgroundShareCountsFromTheRefilledLevel) {
  SyncBudget b(1000.0, kT0);
  // A fresh budget counts its creation as the last background grant.
  EXPECT_FALSE(b.try_consume(400, 1, kT0 + 59 * kSec, 0.3f));  // would leave 600 < 700
  EXPECT_TRUE(b.try_consume(300, 1, kT0 + 59 * kSec, 0.3f));
  EXPECT_FALSE(b.try_consume(50, 1, kT0 + 59 * kSec, 0.3f));   // within 60 s of that grant
  EXPECT_TRUE(b.try_consume(50, 1, kT0 + 59 * kSec + 250'000'000, 0.3f));  // refilled 250: 950 - 50 >= 700
  EXPECT_DOUBLE_EQ(b.state().tokens, 900);
}

TEST(SyncBudget, ATinyBudgetGrantsOneOversizedRequestPerRefill) {
  // The smallest budget fraction validation lets through: a capacity far
  // below one byte. An emptied bucket must not count as full.
  const double rate = static_cast<double>(std::numeric_limits<float>::denorm_min()) * 125'000'000.0;
  SyncBudget b(rate, kT0);
  EXPECT_TRUE(b.try_consume(1, 0, kT0, 0.3f));
  EXPECT_FALSE(b.try_consume(1, 0, kT0, 0.3f));
  EXPECT_FALSE(b.try_consume(1, 0, kT0 + kSec / 2, 0.3f));
  EXPECT_TRUE(b.try_consume(1, 0, kT0 + 2 * kSec, 0.3f));
}

TEST(SyncBudget, LentModeRaisesDebtAndRefundsRepayItFirst) {
  SyncBudget b(1000.0, kT0);
  ASSERT_TRUE(b.try_consume(1000, 0, kT0, 0.3f));
  EXPECT_FALSE(b.try_consume(501, 2, kT0, 0.3f));
  EXPECT_TRUE(b.try_consume(500, 2, kT0, 0.3f));   // from an empty bucket
  EXPECT_TRUE(b.try_consume(200, 3, kT0, 0.3f));   // every mode above 1 lends
  EXPECT_DOUBLE_EQ(b.state().debt, 700);
  EXPECT_DOUBLE_EQ(b.state().tokens, 0);
  b.refund(600);
  EXPECT_DOUBLE_EQ(b.state().debt, 100);
  EXPECT_DOUBLE_EQ(b.state().tokens, 0);
  b.refund(250);  // 100 repays the debt, 150 returns to the bucket
  EXPECT_DOUBLE_EQ(b.state().debt, 0);
  EXPECT_DOUBLE_EQ(b.state().tokens, 150);
  b.refund(5000);
  EXPECT_DOUBLE_EQ(b.state().tokens, 1000);  // never above capacity
}

TEST(SyncBudget, RefundDropsTheFractionOfTheLevel) {
  SyncBudget b(1000.0, kT0);
  ASSERT_TRUE(b.try_consume(1000, 0, kT0, 0.3f));
  ASSERT_FALSE(b.try_consume(1000, 0, kT0 + 500'500'000, 0.3f));  // refills 500.5
  b.refund(10);
  EXPECT_DOUBLE_EQ(b.state().tokens, 510);
}

}  // namespace sync_budget_test
}  // namespace zor::vopex
