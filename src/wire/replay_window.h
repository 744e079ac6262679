// ReplayWindow: accepts each packet counter at most once, tolerating
// reordering of up to 1023 counters below the highest one seen.
//
// Shape: `next` is one past the highest accepted counter; bit i of the
// 1024-bit bitmap (word i / 64, bit i % 64) is set when counter next - 1 - i
// has been accepted. Counter 2^64 - 1 is never accepted, and once `next`
// reaches it the window is exhausted and refuses everything. Constant time
// (at most 16 words shifted), no allocation.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace zor::wire {

inline constexpr uint64_t REPLAY_WINDOW_BITS = 1024;

class ReplayWindow {
 public:
  // True (and recorded) when `counter` is fresh; false for a replay, a
  // counter 1024 or more below the highest one, or an exhausted window.
  bool check_and_update(uint64_t counter) noexcept;

  uint64_t next() const noexcept { return next_; }

 private:
  static constexpr size_t kWords = REPLAY_WINDOW_BITS / 64;
  void shift_up(uint64_t s) noexcept;

  std::array<uint64_t, kWords> bitmap_{};
  uint64_t next_ = 0;
};

}  // namespace zor::wire
