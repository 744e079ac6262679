#include "bus/timestamp.h"

#include <string>

#include "base/duration.h"
#include "platform/fatal.h"

namespace zor::bus {

namespace {

inline void spin_hint() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

}  // namespace

TimestampGenerator::TimestampGenerator() noexcept : epoch_(monotonic_nanos()) {}

uint64_t TimestampGenerator::elapsed() const noexcept {
  const uint64_t now = monotonic_nanos();
  return now > epoch_ ? now - epoch_ : 0;
}

template <class Clock>
uint64_t TimestampGenerator::next_with(Clock clock) noexcept {
  for (;;) {
    const uint64_t now = clock();
    uint64_t last = last_ts_.load(std::memory_order_acquire);
    if (last == UINT64_MAX) platform::fatal("bus", "timestamp space exhausted: last_ts is 2^64 - 1");
    const uint64_t candidate = now > last + 1 ? now : last + 1;
    if (candidate == UINT64_MAX)
      platform::fatal("bus", "timestamp space exhausted: next value would be 2^64 - 1 (last_ts=" +
                                 std::to_string(last) + ", now=" + std::to_string(now) + ")");
    if (last_ts_.compare_exchange_strong(last, candidate, std::memory_order_acq_rel, std::memory_order_acquire))
      return candidate;
    spin_hint();
  }
}

uint64_t TimestampGenerator::next() noexcept {
  return next_with([this] { return elapsed(); });
}

uint64_t TimestampGenerator::next_at_for_test(uint64_t now) noexcept {
  return next_with([now] { return now; });
}

}  // namespace zor::bus
