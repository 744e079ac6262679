#include "base/hex.h"

#include <cstdio>

#include "base/debug_text.h"

namespace zor {

namespace {

constexpr char kDigits[] = "0123456789abcdef";

// Digit value, or -1 for a character that is not a hex digit.
int digit_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Parity is checked first, then every character, and only then is anything
// written.
Result<void, HexError> decode_checked(std::string_view text, uint8_t* out) noexcept {
  for (size_t i = 0; i < text.size(); ++i) {
    if (digit_value(text[i]) < 0) return Err(HexError{HexError::Kind::InvalidCharacter, text[i], i});
  }
  for (size_t i = 0; i < text.size() / 2; ++i) {
    out[i] = static_cast<uint8_t>(digit_value(text[2 * i]) << 4 | digit_value(text[2 * i + 1]));
  }
  return {};
}

}  // namespace

std::string HexError::display() const {
  switch (kind) {
    case Kind::InvalidCharacter:
      return "Invalid character " + debug_char(static_cast<uint8_t>(character)) + " at position " +
             std::to_string(index);
    case Kind::OddLength: return "Odd number of digits";
    case Kind::InvalidLength: return "Invalid string length";
  }
  return {};
}

std::string hex_encode(std::span<const uint8_t> data) {
  std::string out(data.size() * 2, '\0');
  for (size_t i = 0; i < data.size(); ++i) {
    out[2 * i] = kDigits[data[i] >> 4];
    out[2 * i + 1] = kDigits[data[i] & 0x0F];
  }
  return out;
}

Result<std::vector<uint8_t>, HexError> hex_decode(std::string_view text) {
  if (text.size() % 2 != 0) return Err(HexError{HexError::Kind::OddLength, 0, 0});
  std::vector<uint8_t> out(text.size() / 2);
  ZOR_TRY(decode_checked(text, out.data()));
  return out;
}

Result<void, HexError> hex_decode_into(std::string_view text, std::span<uint8_t> out) {
  if (text.size() % 2 != 0) return Err(HexError{HexError::Kind::OddLength, 0, 0});
  if (text.size() / 2 != out.size()) return Err(HexError{HexError::Kind::InvalidLength, 0, 0});
  ZOR_TRY(decode_checked(text, out.data()));
  return {};
}

std::string hex_0x(uint64_t v) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(v));
  return buf;
}

}  // namespace zor
