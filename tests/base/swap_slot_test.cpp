#include "base/swap_slot.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace zor {
namespace swap_slot_test {

TEST(SwapSlot, LoadStoreExchange) {
  SwapSlot<std::string> slot;
  EXPECT_EQ(slot.load(), nullptr);
  slot.store(std::make_shared<const std::string>("one"));
  auto held = slot.load();
  auto old = slot.exchange(std::make_shared<const std::string>("two"));
  EXPECT_EQ(*old, "one");
  EXPECT_EQ(*held, "one");  // a reader's snapshot survives replacement
  EXPECT_EQ(*slot.load(), "two");

  auto expected = held;  // stale
  EXPECT_FALSE(slot.compare_exchange(expected, std::make_shared<const std::string>("three")));
  EXPECT_EQ(*expected, "two");  // refreshed to the current value
  EXPECT_TRUE(slot.compare_exchange(expected, std::make_shared<const std::string>("three")));
  EXPECT_EQ(*slot.load(), "three");
}

// update() retries on a race, so concurrent increments all land.
TEST(SwapSlot, ConcurrentUpdatesAllApply) {
  constexpr int kThreads = 4, kRounds = 5'000;
  SwapSlot<int> slot(std::make_shared<const int>(0));
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) slot.update([](const int* cur) { return *cur + 1; });
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(*slot.load(), kThreads * kRounds);
}

}  // namespace swap_slot_test
}  // namespace zor
