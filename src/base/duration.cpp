#include "base/duration.h"

#include <time.h>

namespace zor {

std::chrono::nanoseconds Duration::to_chrono() const {
  using rep = std::chrono::nanoseconds::rep;
  constexpr uint64_t kMax = static_cast<uint64_t>(INT64_MAX);
  uint64_t ns = as_nanos_saturating();
  return std::chrono::nanoseconds(static_cast<rep>(ns > kMax ? kMax : ns));
}

Duration Duration::saturating_add(Duration o) const {
  uint64_t s = secs + o.secs;
  if (s < secs) return max();
  uint32_t n = nanos + o.nanos;
  if (n >= kNanosPerSec) {
    n -= kNanosPerSec;
    if (s == UINT64_MAX) return max();
    ++s;
  }
  return {s, n};
}

Duration Duration::saturating_sub(Duration o) const {
  if (*this <= o) return {};
  uint64_t s = secs - o.secs;
  uint32_t n;
  if (nanos >= o.nanos) {
    n = nanos - o.nanos;
  } else {
    --s;
    n = nanos + kNanosPerSec - o.nanos;
  }
  return {s, n};
}

Duration Duration::saturating_mul(uint64_t k) const {
  // The total is below 2^94 nanoseconds; the product with k can exceed 128
  // bits, so test before multiplying.
  using u128 = unsigned __int128;
  const u128 own = static_cast<u128>(secs) * kNanosPerSec + nanos;
  if (k != 0 && own > ~static_cast<u128>(0) / k) return max();
  const u128 total = own * k;
  const u128 s = total / kNanosPerSec;
  if (s > UINT64_MAX) return max();
  return {static_cast<uint64_t>(s), static_cast<uint32_t>(total % kNanosPerSec)};
}

namespace {

// Integer part, then up to 9 fractional digits with trailing zeros removed.
std::string fmt_decimal(uint64_t integer, uint32_t frac, uint32_t divisor, const char* unit) {
  std::string out = std::to_string(integer);
  if (frac != 0) {
    out.push_back('.');
    while (frac != 0 && divisor != 0) {
      out.push_back(static_cast<char>('0' + frac / divisor));
      frac %= divisor;
      divisor /= 10;
    }
  }
  out += unit;
  return out;
}

}  // namespace

std::string Duration::debug() const {
  if (secs > 0) return fmt_decimal(secs, nanos, 100'000'000, "s");
  if (nanos >= 1'000'000) return fmt_decimal(nanos / 1'000'000, nanos % 1'000'000, 100'000, "ms");
  if (nanos >= 1'000) return fmt_decimal(nanos / 1'000, nanos % 1'000, 100, "\xC2\xB5s");
  return fmt_decimal(nanos, 0, 1, "ns");
}

uint64_t monotonic_nanos() noexcept {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1'000'000'000ull + static_cast<uint64_t>(ts.tv_nsec);
}

uint64_t wall_nanos() noexcept {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  if (ts.tv_sec < 0) return 0;
  return static_cast<uint64_t>(ts.tv_sec) * 1'000'000'000ull + static_cast<uint64_t>(ts.tv_nsec);
}

uint64_t wall_micros() noexcept { return wall_nanos() / 1000; }

uint64_t wall_secs() noexcept { return wall_nanos() / 1'000'000'000; }

uint64_t coarse_now_nanos() noexcept {
  thread_local uint64_t last_mono = 0;
  thread_local uint64_t cached = 0;
  uint64_t mono = monotonic_nanos();
  if (cached == 0 || mono - last_mono > 1'000'000) {
    cached = wall_nanos();
    last_mono = mono;
  }
  return cached;
}

}  // namespace zor
