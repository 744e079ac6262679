#include "mesh/org/admission_replay.h"

#include <gtest/gtest.h>

namespace zor::mesh {
namespace admission_replay_test {

using namespace std::chrono_literals;
using V = ReplayVerdict;

Id32 id(std::uint8_t b) {
    Id32 x;
    x.fill(b);
    return x;
}

const Id32 kOwn = id(0xF0);
const Id32 kOrgX = id(0xE1);
const Id32 kOrgY = id(0xE2);
const ReplayInstant kT0 = ReplayInstant{} + 1000s;

std::shared_ptr<AdmissionReplayCache> cache(std::uint64_t max, std::uint64_t per_caller, std::uint64_t reserved,
                                            std::uint64_t per_org) {
    auto c = AdmissionReplayCache::create({max, per_caller, reserved, per_org});
    EXPECT_TRUE(c) << c.error();
    return c.value();
}

TEST(AdmissionReplayCache, CreateRefusesWithTheConfigText) {
    EXPECT_EQ(AdmissionReplayCache::create({4, 4, 0, 1}).error(), "replay max_entries_per_caller (4) must be < max_entries (4)");
    EXPECT_EQ(AdmissionReplayCache::create({4, 3, 4, 1}).error(),
              "replay owner_reserved_entries (4) must be < max_entries (4); a reserve at or above the global cap "
              "leaves external callers nothing");
    EXPECT_EQ(AdmissionReplayCache::create({4, 3, 1, 4}).error(),
              "replay max_entries_per_external_org (4) must be <= the external pool (3 = max_entries - "
              "owner_reserved_entries)");
    EXPECT_TRUE(AdmissionReplayCache::create({4, 3, 1, 3}));  // equal to the pool is allowed
}

TEST(AdmissionReplayCache, DuplicatesAndReuse) {
    auto c = cache(10, 5, 2, 8);
    EXPECT_EQ(c->admit(id(1), kOwn, kOwn, 7, id(0xA), kT0 + 10s, kT0), V::Recorded);
    EXPECT_EQ(c->admit(id(1), kOwn, kOwn, 7, id(0xA), kT0 + 20s, kT0 + 1s), V::Replayed);
    EXPECT_EQ(c->admit(id(1), kOwn, kOwn, 7, id(0xB), kT0 + 20s, kT0 + 9s), V::CallIdReused);
    EXPECT_EQ(c->total(), 1u);
    // Another caller may use the same call id.
    EXPECT_EQ(c->admit(id(2), kOwn, kOwn, 7, id(0xA), kT0 + 10s, kT0), V::Recorded);
    // Expiry equal to now: expired, so reused in place without counting.
    EXPECT_EQ(c->admit(id(1), kOwn, kOwn, 7, id(0xB), kT0 + 30s, kT0 + 10s), V::Recorded);
    EXPECT_EQ(c->total(), 2u);
    EXPECT_EQ(c->org_count(kOwn), 2u);
    EXPECT_EQ(c->admit(id(1), kOwn, kOwn, 7, id(0xB), kT0 + 40s, kT0 + 29s), V::Replayed);
    // Both refusals of a live entry are counted, each under its own name.
    EXPECT_EQ(c->rejections().replayed, 2u);
    EXPECT_EQ(c->rejections().call_id_reused, 1u);
    // The same call id after expiry from another organisation: the old entry
    // is pruned with its accounting and a new one recorded.
    EXPECT_EQ(c->admit(id(1), kOrgX, kOwn, 7, id(0xC), kT0 + 50s, kT0 + 30s), V::Recorded);
    EXPECT_EQ(c->total(), 2u);
    EXPECT_EQ(c->external(), 1u);
    EXPECT_EQ(c->org_count(kOwn), 1u);
    EXPECT_EQ(c->org_count(kOrgX), 1u);
}

TEST(AdmissionReplayCache, ReuseInPlaceIgnoresFullCaps) {
    auto c = cache(3, 2, 0, 3);
    ASSERT_EQ(c->admit(id(1), kOwn, kOwn, 1, id(1), kT0 + 1s, kT0), V::Recorded);
    ASSERT_EQ(c->admit(id(1), kOwn, kOwn, 2, id(1), kT0 + 9s, kT0), V::Recorded);
    ASSERT_EQ(c->admit(id(2), kOwn, kOwn, 1, id(1), kT0 + 9s, kT0), V::Recorded);
    // Cache and caller are full; call 1 of caller 1 expired and is reused.
    EXPECT_EQ(c->admit(id(1), kOwn, kOwn, 1, id(2), kT0 + 9s, kT0 + 1s), V::Recorded);
    EXPECT_EQ(c->total(), 3u);
    EXPECT_EQ(c->rejections().caller_full + c->rejections().cache_full, 0u);
}

TEST(AdmissionReplayCache, CallerCapPrunesOnlyThatCaller) {
    auto c = cache(10, 2, 0, 10);
    ASSERT_EQ(c->admit(id(1), kOwn, kOwn, 1, id(1), kT0 + 1s, kT0), V::Recorded);
    ASSERT_EQ(c->admit(id(1), kOwn, kOwn, 2, id(1), kT0 + 9s, kT0), V::Recorded);
    ASSERT_EQ(c->admit(id(2), kOwn, kOwn, 1, id(1), kT0 + 1s, kT0), V::Recorded);
    EXPECT_EQ(c->admit(id(1), kOwn, kOwn, 3, id(1), kT0 + 9s, kT0 + 500ms), V::CallerFull);
    EXPECT_EQ(c->rejections().caller_full, 1u);
    EXPECT_EQ(c->total(), 3u);  // a refusal leaves nothing behind
    // Caller 1's first entry has expired: pruned, admitted. Caller 2's expired
    // entry stays.
    EXPECT_EQ(c->admit(id(1), kOwn, kOwn, 3, id(1), kT0 + 9s, kT0 + 1s), V::Recorded);
    EXPECT_EQ(c->total(), 3u);
    EXPECT_EQ(c->admit(id(2), kOwn, kOwn, 1, id(1), kT0 + 9s, kT0 + 1s), V::Recorded);  // reused in place
    EXPECT_EQ(c->total(), 3u);
}

TEST(AdmissionReplayCache, ReserveAndExternalCaps) {
    // 6 entries, 2 reserved for the own organisation: an external pool of 4,
    // at most 3 per external organisation.
    auto c = cache(6, 5, 2, 3);
    for (std::uint64_t i = 0; i < 3; ++i) {
        ASSERT_EQ(c->admit(id(10 + i), kOrgX, kOwn, 1, id(1), kT0 + 5s, kT0), V::Recorded);
    }
    EXPECT_EQ(c->admit(id(20), kOrgX, kOwn, 1, id(1), kT0 + 9s, kT0), V::ExternalOrgFull);
    ASSERT_EQ(c->admit(id(21), kOrgY, kOwn, 1, id(1), kT0 + 9s, kT0), V::Recorded);
    EXPECT_EQ(c->admit(id(22), kOrgY, kOwn, 1, id(1), kT0 + 9s, kT0), V::ExternalPoolFull);
    EXPECT_EQ(c->external(), 4u);
    // The own organisation uses the reserve up to the global cap and is never
    // held to the per-organisation cap.
    ASSERT_EQ(c->admit(id(1), kOwn, kOwn, 1, id(1), kT0 + 9s, kT0), V::Recorded);
    ASSERT_EQ(c->admit(id(1), kOwn, kOwn, 2, id(1), kT0 + 9s, kT0), V::Recorded);
    EXPECT_EQ(c->org_count(kOwn), 2u);
    EXPECT_EQ(c->admit(id(2), kOwn, kOwn, 1, id(1), kT0 + 9s, kT0), V::CacheFull);
    const auto r = c->rejections();
    EXPECT_EQ(r.external_org_full, 1u);
    EXPECT_EQ(r.external_pool_full, 1u);
    EXPECT_EQ(r.cache_full, 1u);
    EXPECT_EQ(r.caller_full, 0u);
    // At the first three entries' expiry (equal to now) they are pruned.
    EXPECT_EQ(c->admit(id(20), kOrgX, kOwn, 1, id(1), kT0 + 9s, kT0 + 5s), V::Recorded);
    EXPECT_EQ(c->org_count(kOrgX), 1u);
    EXPECT_EQ(c->external(), 2u);
    EXPECT_EQ(c->total(), 4u);
}

TEST(AdmissionClock, InstantFor) {
    const AdmissionClock clock{5'000'000'000ull, kT0};
    EXPECT_EQ(clock.instant_for(0), kT0);
    EXPECT_EQ(clock.instant_for(5'000'000'000ull), kT0);
    EXPECT_EQ(clock.instant_for(6'500'000'001ull), kT0 + 1500000001ns);
    EXPECT_EQ(clock.instant_for(UINT64_MAX), ReplayInstant::max());
    const auto now = AdmissionClock::now();
    EXPECT_GT(now.wall_nanos, 1'600'000'000ull * 1'000'000'000ull);
}

}  // namespace admission_replay_test
}  // namespace zor::mesh
