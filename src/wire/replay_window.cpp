#include "wire/replay_window.h"

namespace zor::wire {

void ReplayWindow::shift_up(uint64_t s) noexcept {
  if (s >= REPLAY_WINDOW_BITS) {
    bitmap_.fill(0);
    return;
  }
  const size_t words = static_cast<size_t>(s / 64);
  const unsigned bits = static_cast<unsigned>(s % 64);
  for (size_t i = kWords; i-- > 0;) {
    uint64_t v = 0;
    if (i >= words) {
      v = bitmap_[i - words] << bits;
      if (bits != 0 && i >= words + 1) v |= bitmap_[i - words - 1] >> (64 - bits);
    }
    bitmap_[i] = v;
  }
}

bool ReplayWindow::check_and_update(uint64_t counter) noexcept {
  if (counter == UINT64_MAX || next_ == UINT64_MAX) return false;
  if (counter < next_) {
    const uint64_t d = next_ - 1 - counter;
    if (d >= REPLAY_WINDOW_BITS) return false;
    uint64_t& word = bitmap_[d / 64];
    const uint64_t bit = uint64_t{1} << (d % 64);
    if (word & bit) return false;
    word |= bit;
    return true;
  }
  shift_up(counter - next_ + 1);
  next_ = counter + 1;
  bitmap_[0] |= 1;
  return true;
}

}  // namespace zor::wire
