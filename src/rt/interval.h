// Periodic ticks.
//
// The first tick completes immediately; later ticks are due one period
// apart. When a tick is taken late (by more than a small tolerance) the
// missed-tick behaviour decides the next deadline:
//   Burst - keep the original schedule: missed ticks complete back to back;
//   Delay - the next tick is one period after the late one;
//   Skip  - the next tick is the next multiple of the period on the original
//           schedule, so missed ticks are dropped.
// tick() is cancel-safe: a cancelled tick does not advance the schedule.
#pragma once

#include "base/duration.h"
#include "rt/task.h"

#include <chrono>

namespace zor::rt {

enum class MissedTick { Burst, Delay, Skip };

class Interval {
 public:
  using Clock = std::chrono::steady_clock;

  // `period` must be non-zero (a zero period is treated as one nanosecond).
  explicit Interval(Duration period, MissedTick behaviour = MissedTick::Burst);
  Interval(Clock::time_point first, Duration period, MissedTick behaviour = MissedTick::Burst);

  // Waits for the next tick; returns the deadline it was due at. The
  // Interval must outlive the wait.
  Task<Clock::time_point> tick();
  // The next tick is due one period from now.
  void reset();

  void set_missed_tick_behavior(MissedTick b) { behaviour_ = b; }
  MissedTick missed_tick_behavior() const { return behaviour_; }
  std::chrono::nanoseconds period() const { return period_; }

  // The deadline that follows a tick due at `deadline` and taken at `now`.
  static Clock::time_point next_deadline(MissedTick b, Clock::time_point deadline, Clock::time_point now,
                                         std::chrono::nanoseconds period);

 private:
  Clock::time_point next_;
  std::chrono::nanoseconds period_;
  MissedTick behaviour_;
};

}  // namespace zor::rt
