#include "base/token_bucket.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace zor {
namespace token_bucket_test {

constexpr uint64_t kSec = 1'000'000'000;

TEST(TokenBucket, StartsFullAndRefillsByElapsedTimeUpToCapacity) {
  TokenBucket b(100.0, 250.0, 5 * kSec);
  EXPECT_EQ(b.tokens(), 250.0);
  ASSERT_TRUE(b.try_take(250.0));
  EXPECT_FALSE(b.try_take(1.0));
  b.refill(5 * kSec + kSec / 2);  // half a second at 100/s
  EXPECT_DOUBLE_EQ(b.tokens(), 50.0);
  b.refill(5 * kSec + kSec / 4);  // earlier than the last refill: nothing
  EXPECT_DOUBLE_EQ(b.tokens(), 50.0);
  EXPECT_EQ(b.last_refill_ns(), 5 * kSec + kSec / 2);
  b.refill(100 * kSec);
  EXPECT_EQ(b.tokens(), 250.0);
  EXPECT_TRUE(b.is_full());
}

TEST(TokenBucket, TakesAreExactAndRefusedOnesTakeNothing) {
  TokenBucket b(10.0, 10.0, 0);
  EXPECT_FALSE(b.try_take(10.5));
  EXPECT_EQ(b.tokens(), 10.0);
  EXPECT_FALSE(b.try_take(-1.0));
  EXPECT_FALSE(b.try_take(std::nan("")));
  EXPECT_TRUE(b.try_take(3.0));
  b.take_saturating(100.0);
  EXPECT_EQ(b.tokens(), 0.0);
  b.set_tokens(99.0);
  EXPECT_EQ(b.tokens(), 10.0);
  b.set_tokens(-4.0);
  EXPECT_EQ(b.tokens(), 0.0);
}

TEST(TokenBucket, NonsenseRatesBecomeAnEmptyBucketThatNeverFills) {
  const double bad[] = {std::nan(""), -5.0, std::numeric_limits<double>::infinity()};
  for (double v : bad) {
    TokenBucket b(v, v, 0);
    b.refill(1000 * kSec);
    EXPECT_EQ(b.tokens(), 0.0) << v;
    EXPECT_EQ(b.capacity(), 0.0) << v;
  }
  // A huge rate over a long time overflows to infinity; the level stays at capacity.
  TokenBucket b(1e308, 1e300, 0);
  b.try_take(1e300);
  b.refill(UINT64_MAX);
  EXPECT_EQ(b.tokens(), 1e300);
}

}  // namespace token_bucket_test
}  // namespace zor
