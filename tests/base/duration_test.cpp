#include "base/duration.h"

#include <gtest/gtest.h>

namespace zor {
namespace duration_test {

TEST(Duration, DebugText) {
  struct Case {
    Duration d;
    const char* text;
  } cases[] = {
      {Duration::zero(), "0ns"},
      {Duration::from_nanos(10), "10ns"},
      {Duration::from_nanos(999), "999ns"},
      {Duration::from_micros(100), "100\xC2\xB5s"},
      {Duration::from_nanos(1'500), "1.5\xC2\xB5s"},
      {Duration::from_nanos(1'001), "1.001\xC2\xB5s"},
      {Duration::from_millis(5), "5ms"},
      {Duration::from_micros(1'250), "1.25ms"},
      {Duration::from_nanos(1'000'001), "1.000001ms"},
      {Duration::from_secs(5), "5s"},
      {Duration::from_millis(1'500), "1.5s"},
      {Duration{1, 1}, "1.000000001s"},
      {Duration{0, 999'999'999}, "999.999999ms"},
      {Duration::from_secs(86'400), "86400s"},
      {Duration::max(), "18446744073709551615.999999999s"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.d.debug(), c.text) << c.text;
}

TEST(Duration, ConstructorsNormalise) {
  EXPECT_EQ(Duration::from_millis(1'500), (Duration{1, 500'000'000}));
  EXPECT_EQ(Duration::from_micros(2'000'001), (Duration{2, 1'000}));
  EXPECT_EQ(Duration::from_nanos(UINT64_MAX), (Duration{18'446'744'073, 709'551'615}));
  EXPECT_LT(Duration::from_millis(999), Duration::from_secs(1));
  EXPECT_LT((Duration{1, 0}), (Duration{1, 1}));
}

TEST(Duration, SaturatingArithmetic) {
  const Duration max = Duration::max();
  EXPECT_EQ(Duration::from_millis(700).saturating_add(Duration::from_millis(600)), Duration::from_millis(1'300));
  EXPECT_EQ(max.saturating_add(Duration::from_nanos(1)), max);
  EXPECT_EQ((Duration{UINT64_MAX, 500'000'000}).saturating_add(Duration::from_millis(600)), max);
  EXPECT_EQ((Duration{UINT64_MAX - 1, 0}).saturating_add(Duration::from_secs(1)), (Duration{UINT64_MAX, 0}));

  EXPECT_EQ(Duration::from_millis(1'300).saturating_sub(Duration::from_millis(600)), Duration::from_millis(700));
  EXPECT_EQ(Duration::from_secs(1).saturating_sub(Duration::from_secs(2)), Duration::zero());
  EXPECT_EQ(Duration::from_secs(1).saturating_sub(Duration::from_secs(1)), Duration::zero());

  EXPECT_EQ(Duration::from_millis(1'500).saturating_mul(3), Duration::from_millis(4'500));
  EXPECT_EQ(Duration::from_secs(7).saturating_mul(0), Duration::zero());
  EXPECT_EQ((Duration{UINT64_MAX / 2 + 1, 0}).saturating_mul(2), max);
  // Products beyond 128 bits of nanoseconds must saturate, not wrap.
  EXPECT_EQ(max.saturating_mul(UINT64_MAX), max);
  EXPECT_EQ((Duration{1ull << 40, 0}).saturating_mul(1ull << 40), max);
}

TEST(Duration, SaturatingConversions) {
  EXPECT_EQ(Duration::from_millis(1'234).as_millis_saturating(), 1'234u);
  EXPECT_EQ((Duration{1, 5}).as_nanos_saturating(), 1'000'000'005u);
  EXPECT_EQ(Duration::max().as_nanos_saturating(), UINT64_MAX);
  EXPECT_EQ(Duration::max().as_millis_saturating(), UINT64_MAX);
  // Just past the edge: the whole seconds fit in milliseconds, the extra
  // milliseconds do not.
  EXPECT_EQ((Duration{UINT64_MAX / 1000, 999'000'000}).as_millis_saturating(), UINT64_MAX);
  EXPECT_EQ((Duration{UINT64_MAX / 1000, 0}).as_millis_saturating(), UINT64_MAX / 1000 * 1000);
  EXPECT_EQ(Duration::max().to_chrono().count(), INT64_MAX);
  EXPECT_EQ(Duration::from_millis(5).to_chrono(), std::chrono::milliseconds(5));
  EXPECT_DOUBLE_EQ(Duration::from_millis(1'500).as_secs_f64(), 1.5);
}

TEST(Clocks, ReadingsAreSane) {
  const uint64_t jan_2020_ns = 1'577'836'800ull * 1'000'000'000ull;
  EXPECT_GT(wall_nanos(), jan_2020_ns);
  EXPECT_GT(wall_micros(), jan_2020_ns / 1000);
  const uint64_t a = monotonic_nanos();
  const uint64_t b = monotonic_nanos();
  EXPECT_LE(a, b);
  const uint64_t coarse = coarse_now_nanos();
  EXPECT_GT(coarse, jan_2020_ns);
  EXPECT_LE(coarse, wall_nanos());
}

}  // namespace duration_test
}  // namespace zor
