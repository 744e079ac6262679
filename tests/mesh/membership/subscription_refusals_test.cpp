// The refusal cache on chosen instants: replay within the ttl, removal of
// aged entries, the capacity bound with its sweep, and a ttl too long to
// add to an instant.
#include "mesh/membership/subscription_refusals.h"

#include <gtest/gtest.h>

namespace zor::mesh {
namespace membership_subscription_refusals_test {

using channel::MembershipRejectReason;
constexpr uint64_t kSec = 1'000'000'000;

TEST(SubscriptionRefusals, ReplaysWithinTheTtlAndForgetsAfter) {
    SubscriptionRefusals c(Duration::from_secs(10));
    EXPECT_FALSE(c.replay(1, 5, 100 * kSec));
    ASSERT_TRUE(c.remember(1, 5, MembershipRejectReason::UnknownChannel, 100 * kSec));
    EXPECT_EQ(c.replay(1, 5, 109 * kSec), MembershipRejectReason::UnknownChannel);
    EXPECT_FALSE(c.replay(2, 5, 101 * kSec));  // another peer, same nonce
    EXPECT_FALSE(c.replay(1, 6, 101 * kSec));
    // As old as the ttl: removed.
    EXPECT_FALSE(c.replay(1, 5, 110 * kSec));
    EXPECT_EQ(c.len(), 0u);
}

TEST(SubscriptionRefusals, AFullCacheSweepsAgedEntriesAndOtherwiseCachesNothing) {
    SubscriptionRefusals c(Duration::from_secs(10), 3);
    ASSERT_TRUE(c.remember(1, 1, MembershipRejectReason::Unauthorized, 0));
    ASSERT_TRUE(c.remember(1, 2, MembershipRejectReason::Unauthorized, 5 * kSec));
    ASSERT_TRUE(c.remember(1, 3, MembershipRejectReason::Unauthorized, 5 * kSec));
    // Full of live entries.
    EXPECT_FALSE(c.remember(1, 4, MembershipRejectReason::Unauthorized, 9 * kSec));
    EXPECT_FALSE(c.replay(1, 4, 9 * kSec));
    // At 10 s the first has aged: swept, and the new one fits.
    EXPECT_TRUE(c.remember(1, 4, MembershipRejectReason::RateLimited, 10 * kSec));
    EXPECT_EQ(c.len(), 3u);
    EXPECT_EQ(c.replay(1, 4, 10 * kSec), MembershipRejectReason::RateLimited);
    EXPECT_EQ(c.sweep(15 * kSec), 2u);
    EXPECT_EQ(c.len(), 1u);
}

TEST(SubscriptionRefusals, ATtlTooLongToAddKeepsEntriesForGood) {
    SubscriptionRefusals c(Duration::max());
    ASSERT_TRUE(c.remember(1, 1, MembershipRejectReason::Unauthorized, 7 * kSec));
    EXPECT_EQ(c.replay(1, 1, UINT64_MAX), MembershipRejectReason::Unauthorized);
    EXPECT_EQ(c.sweep(UINT64_MAX), 0u);
}

}  // namespace membership_subscription_refusals_test
}  // namespace zor::mesh
