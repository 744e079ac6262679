// Unsigned arithmetic that stops at the type's ends instead of wrapping: for
// instants and lengths a peer chose, where a wrap would turn "far future" into
// "long past".
#pragma once

#include <cstdint>

namespace zor {

// a + b, stopping at 2^64 - 1.
constexpr uint64_t saturating_add(uint64_t a, uint64_t b) noexcept { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

}  // namespace zor
