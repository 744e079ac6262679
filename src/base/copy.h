// copy_bytes: memcpy for the data path's large copies (events written into
// a packet), kept off glibc's `rep movsb`.
//
// glibc 2.36 copies from about 2 KiB up with `rep movsb`. On AMD Zen 3
// (EPYC) that instruction is slow for some placements of the two buffers:
// an 8 KiB event copied into a packet block took 4-5 us instead of about
// 0.2 us, more than sealing the packet. Below that size glibc copies with
// vector moves, so a large copy goes as 2 KiB memcpy calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace zor {

// Copies `n` bytes from `src` to `dst`; the ranges must not overlap.
inline void copy_bytes(uint8_t* dst, const uint8_t* src, size_t n) noexcept {
  constexpr size_t kChunk = 2048;
  while (n > kChunk) {
    size_t step = kChunk;
    // The lengths are hidden from the compiler, which would otherwise
    // inline a copy of known or bounded length as `rep movsq`, the same
    // kind of microcoded string copy.
    asm("" : "+r"(step));
    std::memcpy(dst, src, step);
    dst += step;
    src += step;
    n -= step;
  }
  asm("" : "+r"(n));
  if (n != 0) std::memcpy(dst, src, n);
}

}  // namespace zor
