// The test's own GF(2^8) arithmetic (polynomial 0x11D) and the erasure
// code's definition, written without the library: an oracle for parity.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

namespace zor::vaultmere::testing {

// The test's own GF(2^8) (polynomial 0x11D) and the code's definition:
// Vandermonde rows r^c times the inverse of the top square.
struct Gf {
  static uint8_t mul(uint8_t a, uint8_t b) {
    uint8_t p = 0;
    for (; b; b >>= 1) {
      if (b & 1) p ^= a;
      a = static_cast<uint8_t>((a << 1) ^ ((a & 0x80) ? 0x1D : 0));
    }
    return p;
  }
  static uint8_t pow(uint8_t a, unsigned e) {
    uint8_t r = 1;
    while (e--) r = mul(r, a);
    return r;
  }
  static uint8_t inv(uint8_t a) { return pow(a, 254); }
  // Gauss-Jordan inverse of an n × n matrix (row-major).
  static std::vector<uint8_t> invert(std::vector<uint8_t> m, unsigned n) {
    std::vector<uint8_t> out(n * n, 0);
    for (unsigned i = 0; i < n; ++i) out[i * n + i] = 1;
    for (unsigned c = 0; c < n; ++c) {
      unsigned p = c;
      while (m[p * n + c] == 0) ++p;
      for (unsigned j = 0; j < n; ++j) std::swap(m[c * n + j], m[p * n + j]), std::swap(out[c * n + j], out[p * n + j]);
      const uint8_t f = inv(m[c * n + c]);
      for (unsigned j = 0; j < n; ++j) m[c * n + j] = mul(m[c * n + j], f), out[c * n + j] = mul(out[c * n + j], f);
      for (unsigned r = 0; r < n; ++r)
        if (r != c && m[r * n + c]) {
          const uint8_t g = m[r * n + c];
          for (unsigned j = 0; j < n; ++j) m[r * n + j] ^= mul(g, m[c * n + j]), out[r * n + j] ^= mul(g, out[c * n + j]);
        }
    }
    return out;
  }
};

// Parity shard i of the code, computed with the test's own field code.
inline std::vector<std::vector<uint8_t>> oracle_parity(const std::vector<std::vector<uint8_t>>& data, unsigned m) {
  const unsigned k = static_cast<unsigned>(data.size());
  std::vector<uint8_t> top(k * k);
  for (unsigned r = 0; r < k; ++r)
    for (unsigned c = 0; c < k; ++c) top[r * k + c] = Gf::pow(static_cast<uint8_t>(r), c);
  const auto inv = Gf::invert(top, k);
  std::vector<std::vector<uint8_t>> out(m, std::vector<uint8_t>(data[0].size(), 0));
  for (unsigned i = 0; i < m; ++i) {
    std::vector<uint8_t> row(k, 0);  // Vandermonde row k+i times inv
    for (unsigned c = 0; c < k; ++c)
      for (unsigned j = 0; j < k; ++j) row[c] ^= Gf::mul(Gf::pow(static_cast<uint8_t>(k + i), j), inv[j * k + c]);
    for (size_t b = 0; b < data[0].size(); ++b)
      for (unsigned c = 0; c < k; ++c) out[i][b] ^= Gf::mul(row[c], data[c][b]);
  }
  return out;
}

}  // namespace zor::vaultmere::testing
