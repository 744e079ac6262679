// Instants of the sensing structures: monotonic nanoseconds, passed in by
// the caller (the structures never read a clock). All arithmetic saturates:
// a peer-chosen or configured duration near the largest value must not stop
// the task that does the arithmetic, it only pushes the instant to the end
// of time.
#pragma once

#include <cstdint>

#include "base/duration.h"

namespace zor::mesh::sensing {

using Instant = uint64_t;
inline constexpr Instant kInstantMax = UINT64_MAX;

constexpr Instant instant_add(Instant t, Duration d) {
  const uint64_t n = d.as_nanos_saturating();
  return n > kInstantMax - t ? kInstantMax : t + n;
}
constexpr Instant instant_sub(Instant t, Duration d) {
  const uint64_t n = d.as_nanos_saturating();
  return n > t ? 0 : t - n;
}
// now - then, floored at zero.
constexpr Duration age(Instant now, Instant then) { return Duration::from_nanos(now > then ? now - then : 0); }

}  // namespace zor::mesh::sensing
