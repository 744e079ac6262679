#include "base/base64.h"

#include <algorithm>
#include <array>

namespace zor {
namespace {

constexpr std::string_view kStandard = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlSafe = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr uint8_t kNoSymbol = 0xff;

using DecodeTable = std::array<uint8_t, 256>;

constexpr DecodeTable make_table(std::string_view alphabet) {
  DecodeTable t{};
  for (auto& v : t) v = kNoSymbol;
  for (size_t i = 0; i < alphabet.size(); ++i) t[static_cast<uint8_t>(alphabet[i])] = static_cast<uint8_t>(i);
  return t;
}

constexpr DecodeTable kStandardTable = make_table(kStandard);
constexpr DecodeTable kUrlSafeTable = make_table(kUrlSafe);

std::string encode(std::span<const uint8_t> in, std::string_view alphabet, bool pad) {
  const size_t full = in.size() / 3;
  const size_t rem = in.size() % 3;
  std::string out;
  out.reserve(full * 4 + (rem == 0 ? 0 : (pad ? 4 : rem + 1)));
  size_t i = 0;
  for (size_t g = 0; g < full; ++g, i += 3) {
    const uint32_t v = (uint32_t{in[i]} << 16) | (uint32_t{in[i + 1]} << 8) | in[i + 2];
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
    out.push_back(alphabet[v & 63]);
  }
  if (rem == 1) {
    const uint32_t v = uint32_t{in[i]} << 16;
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    if (pad) out.append("==");
  } else if (rem == 2) {
    const uint32_t v = (uint32_t{in[i]} << 16) | (uint32_t{in[i + 1]} << 8);
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
    if (pad) out.push_back('=');
  }
  return out;
}

// `padded`: the text must carry exactly the "=" padding the encoder writes;
// otherwise "=" is not accepted at all.
Result<std::vector<uint8_t>, Base64Error> decode(std::string_view text, const DecodeTable& table, bool padded) {
  // Foreign characters are reported first, then a "=" that something other
  // than "=" follows (padding inside the text), then length and padding.
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<uint8_t>(text[i]);
    if (table[c] == kNoSymbol && !(padded && c == '=')) return Err(Base64Error{Base64Error::Kind::InvalidSymbol, i, c});
  }
  const size_t first_pad = padded ? std::min(text.find('='), text.size()) : text.size();
  const size_t pad = text.size() - first_pad;
  if (text.find_first_not_of('=', first_pad) != std::string_view::npos) {
    return Err(Base64Error{Base64Error::Kind::InvalidSymbol, first_pad, '='});
  }
  const std::string_view body = text.substr(0, first_pad);
  const size_t rem = body.size() % 4;
  if (rem == 1) return Err(Base64Error{Base64Error::Kind::InvalidLength, 0, 0});
  if (padded && pad != (4 - rem) % 4) return Err(Base64Error{Base64Error::Kind::InvalidPadding, 0, 0});

  std::vector<uint8_t> out;
  out.reserve(body.size() / 4 * 3 + (rem == 0 ? 0 : rem - 1));
  size_t i = 0;
  for (; i + 4 <= body.size(); i += 4) {
    const uint32_t v = (uint32_t{table[static_cast<uint8_t>(body[i])]} << 18) |
                       (uint32_t{table[static_cast<uint8_t>(body[i + 1])]} << 12) |
                       (uint32_t{table[static_cast<uint8_t>(body[i + 2])]} << 6) |
                       table[static_cast<uint8_t>(body[i + 3])];
    out.push_back(static_cast<uint8_t>(v >> 16));
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
  }
  if (rem != 0) {
    uint32_t v = 0;
    for (size_t k = 0; k < rem; ++k) v |= uint32_t{table[static_cast<uint8_t>(body[i + k])]} << (18 - 6 * k);
    // Two symbols carry one byte (4 spare bits), three carry two (2 spare
    // bits); the spare bits must be zero or two texts would decode alike.
    const uint32_t spare_mask = rem == 2 ? 0x00ffff : 0x0000ff;
    if ((v & spare_mask) != 0) {
      const size_t last = i + rem - 1;
      return Err(Base64Error{Base64Error::Kind::InvalidLastSymbol, last, static_cast<uint8_t>(body[last])});
    }
    out.push_back(static_cast<uint8_t>(v >> 16));
    if (rem == 3) out.push_back(static_cast<uint8_t>(v >> 8));
  }
  return out;
}

}  // namespace

std::string Base64Error::display() const {
  switch (kind) {
    case Kind::InvalidSymbol:
      return "Invalid symbol " + std::to_string(symbol) + ", offset " + std::to_string(offset) + ".";
    case Kind::InvalidLength: return "Invalid input length.";
    case Kind::InvalidLastSymbol:
      return "Invalid last symbol " + std::to_string(symbol) + ", offset " + std::to_string(offset) + ".";
    case Kind::InvalidPadding: return "Invalid padding";
  }
  return "Invalid base64";
}

std::string base64_encode(std::span<const uint8_t> data) { return encode(data, kStandard, true); }

Result<std::vector<uint8_t>, Base64Error> base64_decode(std::string_view text) {
  return decode(text, kStandardTable, true);
}

std::string base64url_encode_nopad(std::span<const uint8_t> data) { return encode(data, kUrlSafe, false); }

Result<std::vector<uint8_t>, Base64Error> base64url_decode_nopad(std::string_view text) {
  return decode(text, kUrlSafeTable, false);
}

}  // namespace zor
