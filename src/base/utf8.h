// Strict UTF-8 validation: shortest forms only, no surrogates (U+D800 to
// U+DFFF), nothing above U+10FFFF. Text read from a peer, a file or a caller
// passes through here before it is treated as text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace zor {

// Length (1..4) of the well-formed sequence starting at data[i], or 0 when
// none starts there (also when it is cut off by the end of data).
// Precondition: i < data.size().
size_t utf8_sequence_length(std::span<const uint8_t> data, size_t i) noexcept;

bool is_valid_utf8(std::span<const uint8_t> data) noexcept;
inline bool is_valid_utf8(std::string_view s) noexcept {
  return is_valid_utf8(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}

}  // namespace zor
