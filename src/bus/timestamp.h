// Insertion timestamps: nanoseconds since the generator was built, strictly
// increasing per generator even when calls come faster than the clock ticks.
// The value 2^64 - 1 is never handed out; reaching it ends the process.
#pragma once

#include <atomic>
#include <cstdint>

namespace zor::bus {

class TimestampGenerator {
 public:
  TimestampGenerator() noexcept;
  TimestampGenerator(const TimestampGenerator&) = delete;
  TimestampGenerator& operator=(const TimestampGenerator&) = delete;

  // The larger of the clock and the last value + 1. Safe from any thread.
  uint64_t next() noexcept;

  // The last value handed out, 0 before the first.
  uint64_t last() const noexcept { return last_ts_.load(std::memory_order_acquire); }

  // Nanoseconds from the epoch to a fresh clock reading; 0 when the reading
  // is not later than the epoch.
  uint64_t elapsed() const noexcept;

  // Test hooks: place last_ts directly, and draw one value against a given
  // clock reading (nanoseconds since the epoch) instead of the real clock.
  void set_last_for_test(uint64_t v) noexcept { last_ts_.store(v, std::memory_order_release); }
  uint64_t next_at_for_test(uint64_t now) noexcept;

 private:
  template <class Clock>
  uint64_t next_with(Clock now) noexcept;

  uint64_t epoch_;  // raw monotonic reading in nanoseconds
  std::atomic<uint64_t> last_ts_{0};
};

}  // namespace zor::bus
