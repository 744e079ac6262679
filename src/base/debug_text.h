// Debug text forms: a character or a string as a quoted literal with
// quotes, backslashes and control characters escaped ('\n', "a\"b",
// '\u{7f}'), the form error messages use to show offending input.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zor {

// 'c' with escapes.
std::string debug_char(char32_t c);
// "s" with escapes; malformed UTF-8 shows as U+FFFD.
std::string debug_str(std::string_view s);
// debug_str, also writing as \u{hex} every character `also_escape` names
// (a caller with Unicode tables passes its unprintable and combining
// characters; this layer knows only the controls).
std::string debug_str(std::string_view s, bool (*also_escape)(char32_t));

}  // namespace zor
