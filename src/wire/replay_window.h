// ReplayWindow: accepts each packet counter at most once, tolerating
// reordering of up to 1023 counters below the highest one seen.
//
// Shape: `next` is one past the highest accepted counter; the 1024-bit
// bitmap is a ring indexed by counter % 1024 (word (c % 1024) / 64, bit
// c % 64), whose bit is set when counter c, one of next - 1024 .. next - 1,
// has been accepted. Moving `next` up clears only the positions of the
// counters passed over, so an in-order packet touches one word and nothing
// is shifted. Counter 2^64 - 1 is never accepted, and once `next` reaches it
// the window is exhausted and refuses everything. Constant time (at most 17
// words cleared), no allocation.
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
  // Clears the ring positions of counters first .. first + n - 1.
  void clear_range(uint64_t first, uint64_t n) noexcept;

  std::array<uint64_t, kWords> bitmap_{};
  uint64_t next_ = 0;
};

}  // namespace zor::wire
