#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "wire/pool.h"
#include "test_util.h"

namespace zor::wire {
namespace pool_test {

using namespace zor::wire::testing;

// Each case runs on a thread of its own, so it starts with an empty
// per-thread cache.
template <class F>
void on_fresh_thread(F&& f) {
  std::thread t(std::forward<F>(f));
  t.join();
}

TEST(PacketPool, StartsEmptyAndStocksWhatItsLoansLeaveBehind) {
  for (size_t n : {1u, 8u, 20u}) {
    auto pool = PacketPool::create(filled_key(3), 77, n);
    EXPECT_EQ(pool->queued(), 0u) << n;
    // Loans returned on one thread fill its cache (16), then the queue (at
    // most the capacity); the rest are freed.
    on_fresh_thread([&] {
      std::vector<PooledBuilder> loans;
      for (size_t i = 0; i < PacketPool::kThreadCacheMax + n + 3; ++i) loans.push_back(pool->acquire());
      loans.clear();
      EXPECT_EQ(pool->cached_on_this_thread(), PacketPool::kThreadCacheMax) << n;
      EXPECT_EQ(pool->queued(), n) << n;
    });
    // Another thread's first acquire takes up to eight from the queue.
    on_fresh_thread([&] {
      {
        auto loan = pool->acquire();
        EXPECT_TRUE(loan.has_builder());
        EXPECT_EQ(pool->queued(), n > 8 ? n - 8 : 0) << n;
        EXPECT_EQ(pool->cached_on_this_thread(), std::min<size_t>(n, 8) - 1) << n;
      }
      EXPECT_EQ(pool->cached_on_this_thread(), std::min<size_t>(n, 8)) << n;
    });
  }
}

TEST(PacketPool, ExhaustionMakesNewBuildersAndTheSurplusIsKeptOrFreed) {
  auto pool = PacketPool::create(filled_key(3), 77, 1);
  on_fresh_thread([&] {
    {
      auto a = pool->acquire();
      auto b = pool->acquire();  // none stocked: made on demand
      EXPECT_TRUE(a.has_builder() && b.has_builder());
      EXPECT_NE(&*a, &*b);
    }
    EXPECT_EQ(pool->cached_on_this_thread(), 2u);
    EXPECT_EQ(pool->queued(), 0u);
  });

  // 16 cached on the thread; the 17th goes to the queue, the 18th is freed
  // (the queue holds at most 1).
  on_fresh_thread([&] {
    std::vector<PooledBuilder> loans;
    for (int i = 0; i < 18; ++i) loans.push_back(pool->acquire());
    loans.clear();
    EXPECT_EQ(pool->cached_on_this_thread(), PacketPool::kThreadCacheMax);
    EXPECT_EQ(pool->queued(), 1u);
  });
}

TEST(PacketPool, BuildersShareOneCounterAcrossThreads) {
  auto pool = PacketPool::create(filled_key(5), 99, 4);
  constexpr int kThreads = 4, kPerThread = 500;
  std::vector<std::vector<uint64_t>> seen(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        Bytes p = (i % 5 == 0) ? build_heartbeat(*pool) : *pool->acquire()->build(1, static_cast<uint64_t>(i), {}, 0);
        seen[t].push_back(ZorHeader::decode(p.span().first<HEADER_LEN>()).nonce_counter);
      }
    });
  }
  for (auto& th : threads) th.join();
  std::set<uint64_t> all;
  for (auto& v : seen) all.insert(v.begin(), v.end());
  EXPECT_EQ(all.size(), size_t{kThreads * kPerThread}) << "a nonce counter value was reused";
  EXPECT_EQ(*all.rbegin(), uint64_t{kThreads * kPerThread - 1});
}

TEST(PacketPool, CachedBuildersOfADeadPoolAreFreedBySweep) {
  on_fresh_thread([] {
    auto doomed = PacketPool::create(filled_key(7), 1, 4);
    { auto loan = doomed->acquire(); }
    ASSERT_EQ(doomed->cached_on_this_thread(), 1u);
    std::weak_ptr<NonceCounter> counter = doomed->nonce_counter();
    doomed.reset();
    EXPECT_FALSE(counter.expired()) << "cached builders still hold the dead pool's counter";

    auto other = PacketPool::create(filled_key(8), 2, 1);
    for (uint32_t i = 0; i < PacketPool::kSweepEvery && !counter.expired(); ++i) { auto loan = other->acquire(); }
    EXPECT_TRUE(counter.expired());
  });
}

TEST(PacketPool, AuxIdIsZeroAndSessionComesFromThePool) {
  auto pool = PacketPool::create(filled_key(9), 0xABCDEF, 2);
  auto loan = pool->acquire();
  EXPECT_EQ(loan->aux_id(), 0u);
  EXPECT_EQ(loan->session_id(), 0xABCDEFu);
  EXPECT_EQ(loan->cipher().nonce_counter(), pool->nonce_counter());
}

TEST(PooledBuilderDeathTest, UseAfterReleaseIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto pool = PacketPool::create(filled_key(1), 1, 1);
  auto loan = pool->acquire();
  loan.reset();
  EXPECT_FALSE(loan.has_builder());
  EXPECT_DEATH(loan->set_channel_hint(1), "BUG: PooledBuilder used after drop");
}

}  // namespace pool_test
}  // namespace zor::wire
