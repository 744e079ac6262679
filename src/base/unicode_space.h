// Trimming Unicode white space (the White_Space property: U+0009..U+000D,
// U+0020, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F,
// U+205F, U+3000) from both ends of UTF-8 text. Header-only: a few callers
// read peers' reason texts with it.
#pragma once

#include <array>
#include <string_view>

namespace zor {

namespace unicode_space_detail {
inline constexpr std::array<std::string_view, 25> kEncoded = {
    "\t",           "\n",           "\v",           "\f",           "\r",           " ",           "\xC2\x85",
    "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84",
    "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8",
    "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
}  // namespace unicode_space_detail

inline std::string_view trim_unicode_space(std::string_view s) {
  using unicode_space_detail::kEncoded;
  for (bool more = true; more;) {
    more = false;
    for (std::string_view sp : kEncoded)
      if (s.starts_with(sp)) {
        s.remove_prefix(sp.size());
        more = true;
        break;
      }
  }
  for (bool more = true; more;) {
    more = false;
    for (std::string_view sp : kEncoded)
      if (s.ends_with(sp)) {
        s.remove_suffix(sp.size());
        more = true;
        break;
      }
  }
  return s;
}

}  // namespace zor
