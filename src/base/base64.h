// Base64 text forms of byte strings.
//
// Two alphabets: the standard one ("A-Z a-z 0-9 + /") always written with "="
// padding to a multiple of four characters, and the URL-safe one
// ("A-Z a-z 0-9 - _") written without padding. Decoding is strict: only the
// alphabet's symbols are accepted (no whitespace, no line breaks), padding
// must be exactly what the encoder writes, and the bits below the last whole
// byte must be zero. So every accepted text is the one encoding of its bytes.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace zor {

// Why a text is not canonical base64. display() is the message callers pass on,
// e.g. "Invalid symbol 32, offset 2." or "Invalid padding".
struct Base64Error {
  enum class Kind { InvalidSymbol, InvalidLength, InvalidLastSymbol, InvalidPadding };
  Kind kind = Kind::InvalidSymbol;
  size_t offset = 0;   // of the offending symbol (symbol kinds only)
  uint8_t symbol = 0;  // the offending byte (symbol kinds only)

  std::string display() const;
};

std::string base64_encode(std::span<const uint8_t> data);
inline std::string base64_encode(std::string_view data) {
  return base64_encode(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
}
Result<std::vector<uint8_t>, Base64Error> base64_decode(std::string_view text);

std::string base64url_encode_nopad(std::span<const uint8_t> data);
inline std::string base64url_encode_nopad(std::string_view data) {
  return base64url_encode_nopad(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
}
Result<std::vector<uint8_t>, Base64Error> base64url_decode_nopad(std::string_view text);

}  // namespace zor
