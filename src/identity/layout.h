// Writing and reading the fixed little-endian layouts of identity records
// (tokens, proofs, grants, call records, join requests).
#pragma once

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

#include "base/endian.h"

namespace zor::identity {

// Appends fields in order into a fixed-size array; the caller's layout fixes
// the total, and `done()` checks that every byte was written.
template <size_t N>
class FixedLayout {
 public:
  FixedLayout& bytes(std::span<const uint8_t> b) noexcept {
    room(b.size());
    if (!b.empty()) std::memcpy(out_.data() + pos_, b.data(), b.size());
    pos_ += b.size();
    return *this;
  }
  FixedLayout& ascii(std::string_view s) noexcept {
    return bytes(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
  }
  FixedLayout& zeros(size_t n) noexcept {
    room(n);
    pos_ += n;
    return *this;
  }
  FixedLayout& u8(uint8_t v) noexcept {
    room(1);
    out_[pos_++] = v;
    return *this;
  }
  template <class T>
  FixedLayout& le(T v) noexcept {
    room(sizeof(T));
    store_le(out_.data() + pos_, v);
    pos_ += sizeof(T);
    return *this;
  }
  const std::array<uint8_t, N>& done() const noexcept {
    // A layout that does not add up to N is a bug in its writer.
    if (pos_ != N) std::abort();
    return out_;
  }

 private:
  void room(size_t n) const noexcept {
    if (n > N - pos_) std::abort();
  }

  std::array<uint8_t, N> out_{};
  size_t pos_ = 0;
};

}  // namespace zor::identity
