// Secret<N>: a fixed-size array of key material that wipes itself when it
// dies or is overwritten and never shows its bytes in a debug form. Every
// key, pre-shared key and DH output of the crypto and wire layers lives in
// one of these.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <ostream>
#include <span>
#include <string>

namespace zor::crypto {

// Wipes memory in a way the compiler cannot elide (sodium_memzero).
void wipe(void* p, size_t n) noexcept;
// Constant-time equality of two equally long byte ranges; false when the
// lengths differ (the lengths themselves are not secret).
bool constant_time_equal(std::span<const uint8_t> a, std::span<const uint8_t> b) noexcept;

template <size_t N>
class Secret {
 public:
  static constexpr size_t kSize = N;

  Secret() noexcept : bytes_{} {}
  explicit Secret(std::span<const uint8_t, N> src) noexcept { std::copy(src.begin(), src.end(), bytes_.begin()); }
  Secret(const Secret& o) noexcept : bytes_(o.bytes_) {}
  Secret& operator=(const Secret& o) noexcept {
    if (this != &o) bytes_ = o.bytes_;
    return *this;
  }
  // A move copies and wipes the source, so no stale copy survives in it.
  Secret(Secret&& o) noexcept : bytes_(o.bytes_) { o.clear(); }
  Secret& operator=(Secret&& o) noexcept {
    if (this != &o) {
      bytes_ = o.bytes_;
      o.clear();
    }
    return *this;
  }
  ~Secret() { clear(); }

  // Copies from a span of any length; false (and nothing changed) unless the
  // length is exactly N.
  bool assign(std::span<const uint8_t> src) noexcept {
    if (src.size() != N) return false;
    std::copy(src.begin(), src.end(), bytes_.begin());
    return true;
  }
  static Secret from(std::span<const uint8_t, N> src) noexcept { return Secret(src); }

  uint8_t* data() noexcept { return bytes_.data(); }
  const uint8_t* data() const noexcept { return bytes_.data(); }
  static constexpr size_t size() noexcept { return N; }
  std::span<uint8_t, N> span() noexcept { return std::span<uint8_t, N>(bytes_); }
  std::span<const uint8_t, N> span() const noexcept { return std::span<const uint8_t, N>(bytes_); }

  void clear() noexcept { wipe(bytes_.data(), N); }
  bool is_zero() const noexcept {
    uint8_t acc = 0;
    for (uint8_t b : bytes_) acc |= b;
    return acc == 0;
  }

  std::string debug() const { return "[REDACTED]"; }

  // Constant time.
  friend bool operator==(const Secret& a, const Secret& b) noexcept {
    return constant_time_equal(a.span(), b.span());
  }

  friend std::ostream& operator<<(std::ostream& os, const Secret&) { return os << "[REDACTED]"; }

 private:
  std::array<uint8_t, N> bytes_;
};

using Key32 = Secret<32>;

}  // namespace zor::crypto
