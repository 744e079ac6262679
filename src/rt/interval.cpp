#include "rt/interval.h"

#include "rt/time.h"

#include <boost/asio/this_coro.hpp>

#include <algorithm>

namespace zor::rt {

namespace {

using Clock = Interval::Clock;

// A tick taken within this much of its deadline counts as on time.
constexpr std::chrono::milliseconds kLateTolerance{5};

std::chrono::nanoseconds clamp_period(Duration d) { return std::max(d.to_chrono(), std::chrono::nanoseconds(1)); }

Clock::time_point saturating_add(Clock::time_point t, std::chrono::nanoseconds d) {
  if (d.count() > 0 && t > Clock::time_point::max() - d) return Clock::time_point::max();
  return t + d;
}

}  // namespace

Interval::Interval(Duration period, MissedTick behaviour) : Interval(Clock::now(), period, behaviour) {}

Interval::Interval(Clock::time_point first, Duration period, MissedTick behaviour)
    : next_(first), period_(clamp_period(period)), behaviour_(behaviour) {}

Clock::time_point Interval::next_deadline(MissedTick b, Clock::time_point deadline, Clock::time_point now,
                                          std::chrono::nanoseconds period) {
  if (now <= saturating_add(deadline, kLateTolerance)) return saturating_add(deadline, period);
  switch (b) {
    case MissedTick::Burst:
      return saturating_add(deadline, period);
    case MissedTick::Delay:
      return saturating_add(now, period);
    case MissedTick::Skip:
      return saturating_add(now, period - (now - deadline) % period);
  }
  return saturating_add(deadline, period);
}

Task<Clock::time_point> Interval::tick() {
  const Clock::time_point deadline = next_;
  if (Clock::now() < deadline) {
    co_await sleep_until(deadline);
  } else {
    // Due already: no timer, but stay cancellable and yield now and then.
    co_await detail::coop_point();
  }
  next_ = next_deadline(behaviour_, deadline, Clock::now(), period_);
  co_return deadline;
}

void Interval::reset() { next_ = saturating_add(Clock::now(), period_); }

}  // namespace zor::rt
