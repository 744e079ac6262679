// XXH3-64 built for AVX2 (this file alone is compiled with -mavx2 on x86-64),
// taken by base/hash.cpp only on processors that have AVX2: about twice the
// portable build's speed on kilobyte inputs, same values. Everything of
// xxHash is inlined here as internal symbols, so no AVX2 code leaks into
// the other translation units.
#define XXH_INLINE_ALL
#include <xxhash.h>

#include <cstddef>
#include <cstdint>

namespace zor::detail {

uint64_t xxh3_64_avx2(const uint8_t* data, size_t len) noexcept { return XXH3_64bits(data, len); }

uint64_t xxh3_64_avx2(const uint8_t* a, size_t a_len, const uint8_t* b, size_t b_len) noexcept {
  XXH3_state_t st;
  XXH3_INITSTATE(&st);
  XXH3_64bits_reset(&st);
  XXH3_64bits_update(&st, a, a_len);
  XXH3_64bits_update(&st, b, b_len);
  return XXH3_64bits_digest(&st);
}

}  // namespace zor::detail
