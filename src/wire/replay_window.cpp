#include "wire/replay_window.h"

namespace zor::wire {

void ReplayWindow::clear_range(uint64_t first, uint64_t n) noexcept {
  if (n >= REPLAY_WINDOW_BITS) {
    bitmap_.fill(0);
    return;
  }
  // Bit positions first % 1024 .. (first + n - 1) % 1024, wrapping; cleared
  // a word at a time.
  uint64_t pos = first % REPLAY_WINDOW_BITS;
  while (n > 0) {
    const uint64_t bit = pos % 64;
    const uint64_t take = n < 64 - bit ? n : 64 - bit;
    const uint64_t mask = take == 64 ? ~uint64_t{0} : ((uint64_t{1} << take) - 1) << bit;
    bitmap_[pos / 64] &= ~mask;
    n -= take;
    pos = (pos + take) % REPLAY_WINDOW_BITS;
  }
}

bool ReplayWindow::check_and_update(uint64_t counter) noexcept {
  if (counter == UINT64_MAX || next_ == UINT64_MAX) return false;
  const uint64_t pos = counter % REPLAY_WINDOW_BITS;
  uint64_t& word = bitmap_[pos / 64];
  const uint64_t bit = uint64_t{1} << (pos % 64);
  if (counter < next_) {
    if (next_ - 1 - counter >= REPLAY_WINDOW_BITS) return false;
    if (word & bit) return false;
    word |= bit;
    return true;
  }
  // The positions of the newly passed counters next .. counter held
  // counters 1024 lower, now outside the window. The usual in-order packet
  // passes one counter, its own, whose bit is set right below anyway.
  if (counter != next_) clear_range(next_, counter - next_ + 1);
  next_ = counter + 1;
  word |= bit;
  return true;
}

}  // namespace zor::wire
