// Duration: a non-negative span of whole seconds plus nanoseconds below one
// second. Conversions to std::chrono saturate; Duration::max() is the
// "largest duration", which disables whatever it configures.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <string>

namespace zor {

struct Duration {
  uint64_t secs = 0;
  uint32_t nanos = 0;  // always < 1'000'000'000

  static constexpr uint32_t kNanosPerSec = 1'000'000'000u;

  static constexpr Duration from_secs(uint64_t s) { return {s, 0}; }
  static constexpr Duration from_millis(uint64_t ms) {
    return {ms / 1000, static_cast<uint32_t>((ms % 1000) * 1'000'000)};
  }
  static constexpr Duration from_micros(uint64_t us) {
    return {us / 1'000'000, static_cast<uint32_t>((us % 1'000'000) * 1000)};
  }
  static constexpr Duration from_nanos(uint64_t ns) {
    return {ns / kNanosPerSec, static_cast<uint32_t>(ns % kNanosPerSec)};
  }
  static constexpr Duration max() { return {UINT64_MAX, kNanosPerSec - 1}; }
  static constexpr Duration zero() { return {}; }

  constexpr bool is_zero() const { return secs == 0 && nanos == 0; }

  // Total nanoseconds, saturating at UINT64_MAX.
  constexpr uint64_t as_nanos_saturating() const {
    if (secs > (UINT64_MAX - nanos) / kNanosPerSec) return UINT64_MAX;
    return secs * kNanosPerSec + nanos;
  }
  constexpr uint64_t as_millis_saturating() const {
    const uint64_t ms = nanos / 1'000'000;
    if (secs > (UINT64_MAX - ms) / 1000) return UINT64_MAX;
    return secs * 1000 + ms;
  }
  double as_secs_f64() const { return static_cast<double>(secs) + static_cast<double>(nanos) / 1e9; }

  // Saturating conversion for timers: never overflows the chrono representation.
  std::chrono::nanoseconds to_chrono() const;

  // Saturating arithmetic.
  Duration saturating_add(Duration o) const;
  Duration saturating_sub(Duration o) const;
  // Returns max() on overflow.
  Duration saturating_mul(uint64_t k) const;

  // The human-readable debug form: "5s", "5ms", "1.5s", "100µs", "7ns".
  std::string debug() const;

  friend constexpr auto operator<=>(const Duration&, const Duration&) = default;
};

inline constexpr uint64_t kNanosPerSecond = 1'000'000'000;

// Monotonic clock readings, nanoseconds since an arbitrary process-wide origin.
uint64_t monotonic_nanos() noexcept;
// Wall clock, nanoseconds / microseconds since 1970-01-01 UTC; 0 before it.
uint64_t wall_nanos() noexcept;
uint64_t wall_micros() noexcept;
// Wall clock, whole seconds since 1970-01-01 UTC; 0 before it.
uint64_t wall_secs() noexcept;
// Wall clock in nanoseconds, cached per thread and re-read only when the
// thread's monotonic clock shows more than 1 ms since the last read, so two
// calls within 1 ms on one thread may return the same value.
uint64_t coarse_now_nanos() noexcept;

}  // namespace zor
