// Hexadecimal text for byte strings: encoding is always lowercase; decoding
// accepts either case but nothing else (no prefix, no whitespace, no
// separators) and needs an even number of digits.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace zor {

struct HexError {
  enum class Kind { InvalidCharacter, OddLength, InvalidLength };
  Kind kind = Kind::OddLength;
  char character = 0;  // InvalidCharacter: the offending character
  size_t index = 0;    // InvalidCharacter: its position in the text

  // "Invalid character 'g' at position 3", "Odd number of digits",
  // "Invalid string length".
  std::string display() const;
};

std::string hex_encode(std::span<const uint8_t> data);
// A number as "0x" and lowercase hex digits without leading zeros: 0x3, 0x0.
std::string hex_0x(uint64_t v);
inline std::string hex_encode(std::string_view s) {
  return hex_encode(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}

Result<std::vector<uint8_t>, HexError> hex_decode(std::string_view text);

// Checks are made in this order: parity (OddLength), then for the fixed forms
// the length (InvalidLength), then the characters (InvalidCharacter, the
// first offending one).

// Decodes into exactly out.size() bytes. Nothing is written to `out` on
// failure.
Result<void, HexError> hex_decode_into(std::string_view text, std::span<uint8_t> out);

template <size_t N>
Result<std::array<uint8_t, N>, HexError> hex_decode_array(std::string_view text) {
  std::array<uint8_t, N> out{};
  auto r = hex_decode_into(text, out);
  if (!r) return Err(r.error());
  return out;
}

}  // namespace zor
