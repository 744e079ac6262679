#include "rt/join_all.h"

#include "rt/runtime.h"
#include "rt/time.h"
#include "rt_test_util.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

namespace zor::rt {
namespace join_all_test {

using testing::eventually;
using testing::make_flag;
using testing::RtTest;
using Flag = std::shared_ptr<std::atomic<bool>>;
using namespace std::chrono_literals;

TEST_F(RtTest, JoinAllKeepsInputOrderAndRunsConcurrently) {
  constexpr int kTasks = 6;
  auto started = std::make_shared<std::atomic<int>>(0);
  std::vector<Task<int>> tasks;
  for (int i = 0; i < kTasks; ++i) {
    // Later tasks finish first; each waits until all have started, which
    // only happens if they run at the same time.
    tasks.push_back([](int i, std::shared_ptr<std::atomic<int>> started) -> Task<int> {
      started->fetch_add(1);
      EXPECT_TRUE(co_await eventually([&] { return started->load() == kTasks; }));
      co_await sleep(std::chrono::milliseconds(kTasks - i));
      co_return i * 10;
    }(i, started));
  }
  auto out = run(join_all(std::move(tasks)));
  EXPECT_EQ(out, (std::vector<int>{0, 10, 20, 30, 40, 50}));
  EXPECT_TRUE(run(join_all(std::vector<Task<int>>{})).empty());
}

TEST_F(RtTest, JoinAllRethrowsAfterEveryTaskFinished) {
  auto slow_done = make_flag();
  std::vector<Task<void>> tasks;
  tasks.push_back([]() -> Task<void> {
    throw std::invalid_argument("first");
    co_return;
  }());
  tasks.push_back([](Flag done) -> Task<void> {
    co_await sleep(5ms);
    done->store(true);
  }(slow_done));
  tasks.push_back([]() -> Task<void> {
    throw std::runtime_error("second");
    co_return;
  }());
  try {
    run(join_all(std::move(tasks)));
    ADD_FAILURE() << "no exception";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "first");
  }
  EXPECT_TRUE(slow_done->load());
}

TEST_F(RtTest, AbortingJoinAllAbortsAndAwaitsItsTasks) {
  auto after = make_flag();
  auto started = std::make_shared<std::atomic<int>>(0);
  auto h = rt->spawn([](Flag after, std::shared_ptr<std::atomic<int>> started) -> Task<void> {
    std::vector<Task<void>> tasks;
    for (int i = 0; i < 3; ++i) {
      tasks.push_back([](std::shared_ptr<std::atomic<int>> started) -> Task<void> {
        struct Count {
          std::shared_ptr<std::atomic<int>> n;
          ~Count() { n->fetch_sub(1); }
        } live{started};
        started->fetch_add(1);
        co_await sleep(Duration::max());
      }(started));
    }
    co_await join_all(std::move(tasks));
    after->store(true);
  }(after, started));
  ASSERT_TRUE(testing::wait_until([&] { return started->load() == 3; }));
  h.abort();
  EXPECT_TRUE(run(h.join()).error().is_cancelled());
  // join_all returned only after its tasks were gone.
  EXPECT_EQ(started->load(), 0);
  EXPECT_FALSE(after->load());
}

}  // namespace join_all_test
}  // namespace zor::rt
