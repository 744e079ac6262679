#include "rt/interval.h"

#include "rt/runtime.h"
#include "rt/time.h"
#include "rt_test_util.h"

#include <gtest/gtest.h>

namespace zor::rt {
namespace interval_test {

using testing::RtTest;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST_F(RtTest, IntervalFirstTickIsImmediateThenOnePeriodApart) {
  auto r = run([]() -> Task<std::pair<Clock::duration, Clock::duration>> {
    Interval iv(Duration::from_millis(20));
    auto before = Clock::now();
    auto first = co_await iv.tick();
    auto after_first = Clock::now();
    auto second = co_await iv.tick();
    EXPECT_EQ(second - first, 20ms);
    EXPECT_LE(first, after_first);
    co_return std::pair{Clock::now() - before, after_first - before};
  }());
  EXPECT_GE(r.first, 20ms);
  EXPECT_LT(r.second, 20ms) << "the first tick waited a period";
}

TEST(IntervalSchedule, MissedTickBehaviours) {
  const auto t0 = Clock::time_point{} + 1000s;
  const auto p = std::chrono::nanoseconds(100ms);
  struct Case {
    MissedTick b;
    Clock::duration late;  // how late the tick due at t0 was taken
    Clock::duration next;  // the following deadline, relative to t0
  };
  const Case cases[] = {
      {MissedTick::Burst, 0ms, 100ms},   {MissedTick::Delay, 0ms, 100ms},   {MissedTick::Skip, 0ms, 100ms},
      {MissedTick::Burst, 2ms, 100ms},   {MissedTick::Delay, 2ms, 100ms},   {MissedTick::Skip, 2ms, 100ms},
      {MissedTick::Burst, 350ms, 100ms}, {MissedTick::Delay, 350ms, 450ms}, {MissedTick::Skip, 350ms, 400ms},
      {MissedTick::Skip, 100ms, 200ms},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Interval::next_deadline(c.b, t0, t0 + c.late, p) - t0, c.next)
        << "behaviour " << static_cast<int>(c.b) << " late " << c.late.count();
  }
  // Saturates instead of overflowing.
  EXPECT_EQ(Interval::next_deadline(MissedTick::Burst, Clock::time_point::max() - 1ns, Clock::time_point::max() - 1ns, p),
            Clock::time_point::max());
}

TEST_F(RtTest, CancelledTickKeepsTheSchedule) {
  run([]() -> Task<void> {
    Interval iv(Duration::from_secs(3600));
    auto first = co_await iv.tick();
    auto cut = co_await timeout(1ms, iv.tick());
    EXPECT_FALSE(cut);
    iv.reset();
    auto r = co_await timeout(1ms, iv.tick());
    EXPECT_FALSE(r);
    Interval due(Clock::now() - 1s, Duration::from_millis(10), MissedTick::Skip);
    auto d = co_await due.tick();
    EXPECT_LT(d, Clock::now());
    (void)first;
  }());
}

}  // namespace interval_test
}  // namespace zor::rt
