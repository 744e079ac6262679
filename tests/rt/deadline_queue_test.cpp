// The deadline queue on injected instants, and the runtime's one timer over
// it (real deadlines, with waits that only bound a hang).
#include "rt/detail/deadline_queue.h"

#include "rt/runtime.h"
#include "rt/sync.h"
#include "rt/time.h"
#include "rt_test_util.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace zor::rt {
namespace deadline_queue_test {

using namespace std::chrono_literals;
using Queue = detail::DeadlineQueue<int>;
using testing::RtTest;

const auto t0 = std::chrono::steady_clock::time_point{} + 1h;

TEST(DeadlineQueue, PassesDeadlinesInTheirOrder) {
  Queue q;
  auto b = q.insert(t0 + 20ms, 2);
  auto a = q.insert(t0 + 10ms, 1);
  q.insert(t0 + 20ms, 3);  // the same instant as b, armed after it
  q.insert(t0 + 30ms, 4);
  EXPECT_EQ(q.earliest(), t0 + 10ms);
  EXPECT_TRUE(q.take_due(t0 + 9ms).empty());
  EXPECT_EQ(q.take_due(t0 + 10ms), std::vector<int>{1});  // due at its instant
  EXPECT_FALSE(q.erase(a));                               // already passed
  EXPECT_EQ(q.take_due(t0 + 25ms), (std::vector<int>{2, 3}));
  EXPECT_FALSE(q.erase(b));
  EXPECT_EQ(q.size(), 1u);
}

TEST(DeadlineQueue, ADeadlineTakenBackNeverPasses) {
  Queue q;
  auto a = q.insert(t0 + 10ms, 1);
  q.insert(t0 + 20ms, 2);
  EXPECT_TRUE(q.erase(a));
  EXPECT_FALSE(q.erase(a));
  EXPECT_EQ(q.earliest(), t0 + 20ms);
  EXPECT_EQ(q.take_due(t0 + 1h), std::vector<int>{2});
  EXPECT_FALSE(q.earliest());
}

// A timed wait that never completes unless notified.
Task<Result<void, Elapsed>> wait_on(Notify n, std::chrono::nanoseconds d) {
  co_return co_await timeout(d, n.notified());
}

TEST_F(RtTest, AnEarlierDeadlineArmedLaterPassesFirst) {
  // The runtime's timer waits for the hour-long deadline; the short one,
  // armed after it, must wake it earlier.
  Notify far, near;
  const auto armed = detail::deadlines_armed();
  auto a = rt->spawn(wait_on(far, 1h));
  ASSERT_TRUE(testing::wait_until([&] { return detail::deadlines_armed() > armed; }));
  auto b = rt->spawn(wait_on(near, 1ms));
  ASSERT_TRUE(testing::wait_until([&] { return b.is_finished(); }));
  auto rb = run(b.join());
  ASSERT_TRUE(rb);
  EXPECT_FALSE(*rb);
  EXPECT_FALSE(a.is_finished());
  far.notify_one();
  auto ra = run(a.join());
  ASSERT_TRUE(ra);
  EXPECT_TRUE(*ra);
}

TEST_F(RtTest, DeadlinesBehindOneTakenBackStillPass) {
  // The timer waits for the first deadline; that wait ends (its deadline is
  // taken back), so the timer wakes for nothing and must wait again for the
  // second. Whether the first wait ends before its deadline depends on the
  // machine; the second deadline must pass either way.
  Notify first, second;
  const auto armed = detail::deadlines_armed();
  auto a = rt->spawn(wait_on(first, 500ms));
  ASSERT_TRUE(testing::wait_until([&] { return detail::deadlines_armed() > armed; }));
  auto b = rt->spawn(wait_on(second, 800ms));
  first.notify_one();
  ASSERT_TRUE(testing::wait_until([&] { return a.is_finished() && b.is_finished(); }));
  auto rb = run(b.join());
  ASSERT_TRUE(rb);
  EXPECT_FALSE(*rb);
  EXPECT_TRUE(run(a.join()));
}

}  // namespace deadline_queue_test
}  // namespace zor::rt
