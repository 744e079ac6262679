#include "base/hash.h"

#define XXH_STATIC_LINKING_ONLY
#include <xxhash.h>

#include <cstring>

#include "base/endian.h"

namespace zor {

#if defined(__x86_64__)
namespace detail {
// xxh3_avx2.cpp
uint64_t xxh3_64_avx2(const uint8_t* data, size_t len) noexcept;
uint64_t xxh3_64_avx2(const uint8_t* a, size_t a_len, const uint8_t* b, size_t b_len) noexcept;
}  // namespace detail

namespace {
bool has_avx2() noexcept {
  static const bool yes = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return yes;
}
}  // namespace
#endif

uint64_t xxh3_64(std::span<const uint8_t> data) noexcept {
#if defined(__x86_64__)
  if (has_avx2()) return detail::xxh3_64_avx2(data.data(), data.size());
#endif
  return XXH3_64bits(data.data(), data.size());
}

uint64_t xxh3_64(std::span<const uint8_t> a, std::span<const uint8_t> b) noexcept {
#if defined(__x86_64__)
  if (has_avx2()) return detail::xxh3_64_avx2(a.data(), a.size(), b.data(), b.size());
#endif
  XXH3_state_t st;
  XXH3_INITSTATE(&st);
  XXH3_64bits_reset(&st);
  XXH3_64bits_update(&st, a.data(), a.size());
  XXH3_64bits_update(&st, b.data(), b.size());
  return XXH3_64bits_digest(&st);
}

namespace {

constexpr uint64_t rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct SipState {
  uint64_t v0, v1, v2, v3;
  void round() {
    v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
    v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
    v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
    v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
  }
};

}  // namespace

uint64_t siphash13_zero_key(std::span<const uint8_t> data) noexcept {
  const uint64_t k0 = 0, k1 = 0;
  SipState s{k0 ^ 0x736f6d6570736575ull, k1 ^ 0x646f72616e646f6dull, k0 ^ 0x6c7967656e657261ull,
             k1 ^ 0x7465646279746573ull};
  const size_t n = data.size();
  const uint8_t* p = data.data();
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const uint64_t m = load_le<uint64_t>(p + i);
    s.v3 ^= m;
    s.round();
    s.v0 ^= m;
  }
  uint64_t b = static_cast<uint64_t>(n) << 56;
  for (size_t j = 0; i + j < n; ++j) b |= static_cast<uint64_t>(p[i + j]) << (8 * j);
  s.v3 ^= b;
  s.round();
  s.v0 ^= b;
  s.v2 ^= 0xff;
  s.round();
  s.round();
  s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

}  // namespace zor
