#include "base/utf8.h"

namespace zor {

// Table 3-7 of the Unicode standard: the well-formed byte sequences. The
// second byte's range depends on the lead byte; later continuation bytes are
// always 0x80..0xBF.
size_t utf8_sequence_length(std::span<const uint8_t> data, size_t i) noexcept {
  const uint8_t b = data[i];
  if (b < 0x80) return 1;
  size_t len;
  uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (b >= 0xC2 && b <= 0xDF) {
    len = 2;
  } else if (b >= 0xE0 && b <= 0xEF) {
    len = 3;
    if (b == 0xE0) lo = 0xA0;       // no overlong 3-byte forms
    else if (b == 0xED) hi = 0x9F;  // no surrogates
  } else if (b >= 0xF0 && b <= 0xF4) {
    len = 4;
    if (b == 0xF0) lo = 0x90;       // no overlong 4-byte forms
    else if (b == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;  // continuation byte as lead, 0xC0/0xC1, or 0xF5..0xFF
  }
  if (data.size() - i < len) return 0;
  if (data[i + 1] < lo || data[i + 1] > hi) return 0;
  for (size_t k = 2; k < len; ++k) {
    if ((data[i + k] & 0xC0) != 0x80) return 0;
  }
  return len;
}

bool is_valid_utf8(std::span<const uint8_t> data) noexcept {
  size_t i = 0;
  while (i < data.size()) {
    // ASCII runs are the common case; skip them without the table.
    if (data[i] < 0x80) {
      ++i;
      continue;
    }
    const size_t n = utf8_sequence_length(data, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

}  // namespace zor
