#include "base/mpmc_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

namespace zor {
namespace mpmc_queue_test {

TEST(MpmcQueue, FifoFullEmptyAndWrapAround) {
  MpmcQueue<std::unique_ptr<int>> q(3);  // rounded up to 4
  EXPECT_EQ(q.capacity(), 4u);
  EXPECT_FALSE(q.try_pop());
  int next_in = 0, next_out = 0;
  // Several laps around the ring, leaving it partly full between rounds.
  for (int round = 0; round < 5; ++round) {
    while (true) {
      auto item = std::make_unique<int>(next_in);
      if (!q.try_push(std::move(item))) {
        ASSERT_NE(item, nullptr);  // a refused push leaves the item with the caller
        EXPECT_EQ(*item, next_in);
        break;
      }
      ++next_in;
    }
    EXPECT_EQ(q.size_approx(), 4u);
    for (int k = 0; k < 3; ++k) {
      auto got = q.try_pop();
      ASSERT_TRUE(got);
      EXPECT_EQ(**got, next_out++);
    }
  }
  while (auto got = q.try_pop()) EXPECT_EQ(**got, next_out++);
  EXPECT_EQ(next_out, next_in);
}

TEST(MpmcQueue, DestructorReleasesQueuedItems) {
  auto token = std::make_shared<int>(1);
  {
    MpmcQueue<std::shared_ptr<int>> q(8);
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(q.try_push(token));
    ASSERT_TRUE(q.try_pop());
    EXPECT_EQ(token.use_count(), 5);
  }
  EXPECT_EQ(token.use_count(), 1);
}

// Many producers and consumers through a small ring: every item arrives
// exactly once, and each consumer sees each producer's items in order.
TEST(MpmcQueue, ConcurrentDeliveryIsExactlyOnce) {
  constexpr int kProducers = 4, kConsumers = 4, kPerProducer = 20'000;
  constexpr int kTotal = kProducers * kPerProducer;
  MpmcQueue<uint32_t> q(8);
  std::atomic<int> popped{0};
  std::atomic<bool> timed_out{false};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  auto expired = [&] {
    if (std::chrono::steady_clock::now() < deadline) return false;
    timed_out = true;
    return true;
  };

  std::vector<std::vector<uint32_t>> seen(kConsumers);
  std::vector<std::thread> threads;
  for (int p = 0; p < kProducers; ++p) {
    threads.emplace_back([&, p] {
      for (int i = 0; i < kPerProducer; ++i) {
        const uint32_t item = static_cast<uint32_t>(p) << 24 | static_cast<uint32_t>(i);
        while (!q.try_push(item)) {
          if (expired()) return;
          std::this_thread::yield();
        }
      }
    });
  }
  for (int c = 0; c < kConsumers; ++c) {
    threads.emplace_back([&, c] {
      while (popped.load() < kTotal) {
        if (auto v = q.try_pop()) {
          seen[c].push_back(*v);
          popped.fetch_add(1);
        } else {
          if (expired()) return;
          std::this_thread::yield();
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_FALSE(timed_out);

  std::vector<int> count(kTotal, 0);
  for (const auto& items : seen) {
    std::vector<int> last(kProducers, -1);
    for (uint32_t item : items) {
      const int p = static_cast<int>(item >> 24), i = static_cast<int>(item & 0xFFFFFF);
      ASSERT_LT(p, kProducers);
      ASSERT_LT(i, kPerProducer);
      EXPECT_GT(i, last[p]) << "out of order for producer " << p;
      last[p] = i;
      ++count[p * kPerProducer + i];
    }
  }
  for (int k = 0; k < kTotal; ++k) ASSERT_EQ(count[k], 1) << k;
  EXPECT_FALSE(q.try_pop());
}

}  // namespace mpmc_queue_test
}  // namespace zor
