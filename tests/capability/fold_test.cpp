#include <gtest/gtest.h>

#include "capability/fold.h"
#include "rt/runtime.h"
#include "support/wait.h"

namespace zor::capability {
namespace fold_test {

using namespace std::chrono_literals;
using Parts = CapabilityFoldParts;
const FoldInstant T0 = FoldInstant{} + 1000h;

// Stores an entry the way apply does, keeping every invariant.
void put(const Parts& p, uint64_t publisher, uint64_t class_id, FoldInstant expires_at,
         std::vector<std::string> tags = {}) {
  std::unique_lock<std::shared_mutex> wr(p.state->mu);
  std::unique_lock<std::shared_mutex> iw(p.index->mu);
  const CapabilityKey key{class_id, publisher};
  CapabilityFoldRecord rec;
  rec.class_id = class_id;
  rec.tags = std::move(tags);
  auto displaced = store_entry(p.state->value, *p.metrics, key,
                               FoldEntry<CapabilityFoldRecord>{rec, publisher, 1, T0, expires_at});
  if (displaced) p.index->value.remove(key, displaced->record.tags);
  p.index->value.insert(key, rec.tags);
}

size_t entries(const Parts& p) {
  std::shared_lock<std::shared_mutex> rd(p.state->mu);
  return p.state->value.entries.size();
}

TEST(FoldSweep, ExpiryAtNowIsRemovedOneNanosecondLaterStays) {
  auto p = Parts::make();
  put(p, 1, 0, T0);
  put(p, 2, 0, T0 + 1ns);
  WeakFoldParts<Parts> weak(p);
  auto r = sweep_expired(weak, T0);
  EXPECT_EQ(r.removed, 1u);
  EXPECT_EQ(entries(p), 1u);
  EXPECT_EQ(p.metrics->expired.load(), 1u);
  EXPECT_EQ(p.metrics->live.load(), 1u);
  EXPECT_EQ(sweep_expired(weak, T0 + 1ns).removed, 1u);
  EXPECT_EQ(entries(p), 0u);
}

TEST(FoldSweep, ManyExpiredGoInBoundedBatchesWithOneChange) {
  auto p = Parts::make();
  for (uint64_t i = 0; i < 2500; ++i) put(p, i, 0, T0 - 1s);
  put(p, 9999, 0, T0 + 1s);
  const uint64_t before = p.changes->value();
  auto r = sweep_expired(WeakFoldParts<Parts>(p), T0);
  EXPECT_EQ(r.removed, 2500u);
  EXPECT_EQ(r.batches, 3u);  // 1024, 1024, 452
  EXPECT_EQ(p.metrics->expired.load(), 2500u);
  EXPECT_EQ(p.metrics->live.load(), 1u);
  EXPECT_EQ(p.changes->value(), before + 1);
  EXPECT_EQ(p.state->value.by_publisher.size(), 1u);
}

TEST(FoldSweep, APassThatRemovesNothingChangesNothing) {
  auto p = Parts::make();
  put(p, 1, 0, T0 + 1s);
  auto r = sweep_expired(WeakFoldParts<Parts>(p), T0);
  EXPECT_EQ(r.removed, 0u);
  EXPECT_EQ(r.batches, 0u);
  EXPECT_EQ(p.changes->value(), 0u);
  EXPECT_EQ(p.metrics->expired.load(), 0u);
  EXPECT_EQ(p.metrics->live.load(), 1u);
}

TEST(FoldSweep, EntryRenewedBetweenScanAndRemovalStays) {
  auto p = Parts::make();
  put(p, 1, 0, T0 - 1s);
  put(p, 2, 0, T0 - 1s);
  auto keys = collect_expired(*p.state, T0, kExpiryBatchLimit);
  ASSERT_EQ(keys.size(), 2u);
  put(p, 1, 0, T0 + 60s);  // a newer envelope arrives
  EXPECT_EQ(remove_expired(*p.state, *p.index, *p.metrics, keys, T0), 1u);
  EXPECT_EQ(entries(p), 1u);
  EXPECT_EQ(p.metrics->expired.load(), 1u);
  EXPECT_TRUE(p.state->value.entries.contains(CapabilityKey{0, 1}));
}

TEST(FoldSweep, PublisherAndTagIndexesFollowRemovals) {
  auto p = Parts::make();
  put(p, 7, 0, T0 - 1s, {"zrpc:a", "shared"});
  put(p, 7, 1, T0 + 1s, {"shared"});
  put(p, 8, 0, T0 - 1s, {"zrpc:b"});
  sweep_expired(WeakFoldParts<Parts>(p), T0);
  const auto& by_pub = p.state->value.by_publisher;
  EXPECT_FALSE(by_pub.contains(8));  // its last entry went
  ASSERT_TRUE(by_pub.contains(7));
  EXPECT_EQ(by_pub.at(7).size(), 1u);
  EXPECT_TRUE(p.index->value.keys_with("zrpc:a").empty());
  EXPECT_TRUE(p.index->value.keys_with("zrpc:b").empty());
  EXPECT_EQ(p.index->value.keys_with("shared"), (std::vector<CapabilityKey>{{1, 7}}));
  EXPECT_EQ(p.index->value.tag_count(), 1u);
}

TEST(FoldSweep, SweeperHoldsNoStrongReference) {
  auto p = Parts::make();
  WeakFoldParts<Parts> weak(p);
  p = Parts{};
  EXPECT_TRUE(weak.state.expired());
  EXPECT_TRUE(sweep_expired(weak, T0).fold_gone);
}

TEST(FoldSweep, TaskRemovesExpiredEntriesWakesWatchersAndEndsWhenTheFoldIsDropped) {
  auto rt = rt::Runtime::create({.worker_threads = 2});
  rt::TaskScope scope(rt->executor());
  auto p = Parts::make();
  auto watch = p.changes->subscribe();
  put(p, 1, 0, FoldClock::now() - 1s, {"t"});
  auto handle = spawn_expiry_sweeper(scope, p, 2ms);
  rt->block_on(watch.changed());  // the first pass removed the entry
  EXPECT_EQ(p.metrics->live.load(), 0u);
  EXPECT_EQ(p.metrics->expired.load(), 1u);
  p = Parts{};
  EXPECT_TRUE(zor::testing::wait_until([&] { return scope.running() == 0; }));
}

TEST(FoldSweep, ExpiryUsesTheEnvelopeTtlOrTheKindDefault) {
  EXPECT_EQ(fold_expiry(T0, 5u, kCapabilityFoldDefaultTtl), T0 + 5s);
  EXPECT_EQ(fold_expiry(T0, std::nullopt, kCapabilityFoldDefaultTtl), T0 + 60s);
  EXPECT_EQ(fold_expiry(T0, std::nullopt, kIslandFoldDefaultTtl), T0 + 30s);
  EXPECT_EQ(fold_expiry(T0, UINT32_MAX, kIslandFoldDefaultTtl), T0 + std::chrono::seconds(UINT32_MAX));
  // A ceiling cuts the envelope's TTL and the kind's default alike.
  EXPECT_EQ(fold_expiry(T0, UINT32_MAX, kCapabilityFoldDefaultTtl, 3600s), T0 + 3600s);
  EXPECT_EQ(fold_expiry(T0, std::nullopt, kCapabilityFoldDefaultTtl, 10s), T0 + 10s);
  EXPECT_EQ(fold_expiry(T0, 5u, kCapabilityFoldDefaultTtl, 3600s), T0 + 5s);
}

TEST(FoldApplyError, Texts) {
  EXPECT_EQ((FoldApplyError{FoldApplyError::Kind::InvalidGeneration, 12345}.display()),
            "invalid generation 0 from publisher 12345");
  EXPECT_EQ((FoldApplyError{FoldApplyError::Kind::RestoreRefused, 3}.display()),
            "restore refused: fold is non-empty (len=3)");
}

}  // namespace fold_test
}  // namespace zor::capability
