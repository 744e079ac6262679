// The fixed hashes of the system, named by what they are for:
// - XXH3-64 with seed 0: routing hashes and channel keys;
// - SipHash-1-3 with the all-zero key: the fixed mix of producer-slot choice
//   and retry jitter;
// - multiply-high range reduction: floor(hash * n / 2^64), never modulo.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace zor {

uint64_t xxh3_64(std::span<const uint8_t> data) noexcept;
inline uint64_t xxh3_64(std::string_view s) noexcept {
  return xxh3_64(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}
// XXH3-64 seed 0 of `a` followed by `b`, without joining them in memory.
uint64_t xxh3_64(std::span<const uint8_t> a, std::span<const uint8_t> b) noexcept;

// SipHash-1-3 (one compression round, three finalisation rounds) with the
// 128-bit all-zero key.
uint64_t siphash13_zero_key(std::span<const uint8_t> data) noexcept;

// floor(hash * n / 2^64): maps a 64-bit hash into [0, n) without division.
constexpr uint64_t mul_high(uint64_t hash, uint64_t n) noexcept {
  return static_cast<uint64_t>((static_cast<unsigned __int128>(hash) * n) >> 64);
}

}  // namespace zor
