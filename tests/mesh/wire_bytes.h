// Builds expected wire bytes field by field, shifting each integer out by
// hand, so golden layouts in tests do not go through the code under test;
// and a repeatable stream of arbitrary bytes for decoder robustness tests.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace zor::mesh::testing {

struct WireBytes {
  std::vector<uint8_t> v;

  WireBytes& u8(uint64_t x) {
    v.push_back(static_cast<uint8_t>(x));
    return *this;
  }
  WireBytes& le(uint64_t x, int width) {
    for (int i = 0; i < width; ++i) v.push_back(static_cast<uint8_t>(x >> (8 * i)));
    return *this;
  }
  WireBytes& u16(uint64_t x) { return le(x, 2); }
  WireBytes& u32(uint64_t x) { return le(x, 4); }
  WireBytes& u64(uint64_t x) { return le(x, 8); }
  WireBytes& text(std::string_view s) {
    v.insert(v.end(), s.begin(), s.end());
    return *this;
  }
  WireBytes& fill(size_t n, uint8_t b = 0) {
    v.insert(v.end(), n, b);
    return *this;
  }
  std::span<const uint8_t> span() const { return v; }
  size_t size() const { return v.size(); }
};

// xorshift64: a fixed seed gives the same arbitrary inputs on every run.
struct XorShift {
  uint64_t x;  // never 0

  uint64_t next() {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x;
  }

  // Fewer than `max_len` bytes. One byte in `one_in` is arbitrary, the rest
  // below `small`: small values make lengths and counts that land near the
  // input's end.
  std::vector<uint8_t> bytes(uint64_t max_len, uint64_t one_in, uint64_t small) {
    std::vector<uint8_t> b(next() % max_len);
    for (auto& c : b) c = static_cast<uint8_t>(next() % one_in == 0 ? next() : next() % small);
    return b;
  }
};

}  // namespace zor::mesh::testing
