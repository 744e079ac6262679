#include "base/utf8.h"
#include "base/bytes.h"

namespace zor {

namespace {

// Table 3-7 of the Unicode standard: a lead byte fixes the sequence length
// and the allowed range of the second byte; later continuation bytes are
// always 0x80..0xBF. `len` 0: the byte starts no sequence (a continuation
// byte, 0xC0/0xC1, or 0xF5..0xFF).
struct Lead {
  uint8_t len;
  uint8_t lo;
  uint8_t hi;
};

constexpr Lead lead_of(uint8_t b) noexcept {
  if (b < 0x80) return {1, 0, 0};
  if (b >= 0xC2 && b <= 0xDF) return {2, 0x80, 0xBF};
  if (b == 0xE0) return {3, 0xA0, 0xBF};  // no overlong 3-byte forms
  if (b == 0xED) return {3, 0x80, 0x9F};  // no surrogates
  if (b >= 0xE1 && b <= 0xEF) return {3, 0x80, 0xBF};
  if (b == 0xF0) return {4, 0x90, 0xBF};  // no overlong 4-byte forms
  if (b == 0xF4) return {4, 0x80, 0x8F};  // nothing above U+10FFFF
  if (b >= 0xF1 && b <= 0xF3) return {4, 0x80, 0xBF};
  return {0, 0, 0};
}

// How many bytes from data[i] belong to the sequence its lead byte starts:
// the lead plus every continuation byte in its allowed range, stopping at
// the first that is not or at the sequence's length. Equals lead.len exactly
// when the sequence is well formed.
size_t utf8_prefix_length(std::span<const uint8_t> data, size_t i, Lead lead) noexcept {
  size_t k = 1;
  while (k < lead.len && i + k < data.size()) {
    const uint8_t c = data[i + k];
    const uint8_t lo = k == 1 ? lead.lo : 0x80;
    const uint8_t hi = k == 1 ? lead.hi : 0xBF;
    if (c < lo || c > hi) break;
    ++k;
  }
  return k;
}

constexpr char32_t kReplacement = 0xFFFD;
constexpr std::string_view kReplacementUtf8 = "\xEF\xBF\xBD";

}  // namespace

size_t utf8_sequence_length(std::span<const uint8_t> data, size_t i) noexcept {
  const Lead lead = lead_of(data[i]);
  if (lead.len <= 1) return lead.len;
  return utf8_prefix_length(data, i, lead) == lead.len ? lead.len : 0;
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

std::optional<Utf8Fault> find_utf8_fault(std::span<const uint8_t> data) noexcept {
  size_t i = 0;
  while (i < data.size()) {
    if (data[i] < 0x80) {
      ++i;
      continue;
    }
    const Lead lead = lead_of(data[i]);
    if (lead.len == 0) return Utf8Fault{i, 1};
    const size_t k = utf8_prefix_length(data, i, lead);
    if (k == lead.len) {
      i += k;
      continue;
    }
    // A valid prefix cut off by the end of the input could still complete.
    if (i + k == data.size()) return Utf8Fault{i, 0};
    return Utf8Fault{i, k};
  }
  return std::nullopt;
}

std::string utf8_fault_text(const Utf8Fault& fault) {
  if (fault.error_len == 0) return "incomplete utf-8 byte sequence from index " + std::to_string(fault.valid_up_to);
  return "invalid utf-8 sequence of " + std::to_string(fault.error_len) + " bytes from index " +
         std::to_string(fault.valid_up_to);
}

char32_t decode_utf8_lossy(std::string_view s, size_t& i) noexcept {
  const size_t n = utf8_sequence_length(s, i);
  const auto b0 = static_cast<uint8_t>(s[i]);
  if (n == 0) {
    ++i;
    return kReplacement;
  }
  if (n == 1) {
    ++i;
    return b0;
  }
  // Payload bits of the lead byte: 5, 4 or 3 for 2-, 3- and 4-byte forms.
  char32_t c = b0 & (0x7F >> n);
  for (size_t k = 1; k < n; ++k) c = (c << 6) | (static_cast<uint8_t>(s[i + k]) & 0x3F);
  i += n;
  return c;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::string utf8_lossy(std::string_view s) {
  if (is_valid_utf8(s)) return std::string(s);
  const auto data = bytes_of(s);
  std::string out;
  out.reserve(s.size() + 8);
  size_t i = 0;
  while (i < data.size()) {
    const Lead lead = lead_of(data[i]);
    if (lead.len == 0) {
      out += kReplacementUtf8;
      ++i;
      continue;
    }
    const size_t k = utf8_prefix_length(data, i, lead);
    if (k == lead.len) {
      out.append(s.substr(i, k));
    } else {
      out += kReplacementUtf8;
    }
    i += k;
  }
  return out;
}

}  // namespace zor
