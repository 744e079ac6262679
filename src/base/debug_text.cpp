#include "base/debug_text.h"

#include <cstdint>
#include <cstdio>

#include "base/utf8.h"

namespace zor {

namespace {

// The escaped form of one character inside a quoted debug literal; `quote`
// is the literal's own quote character, the only quote that is escaped.
void append_escaped(std::string& out, char32_t c, char quote, bool (*also_escape)(char32_t) = nullptr) {
  switch (c) {
    case '\0': out += "\\0"; return;
    case '\t': out += "\\t"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\\': out += "\\\\"; return;
    default: break;
  }
  if (c == static_cast<char32_t>(quote)) {
    out += '\\';
    out += quote;
    return;
  }
  if (c < 0x20 || (c >= 0x7F && c < 0xA0) || (also_escape && also_escape(c))) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
    out += buf;
    return;
  }
  append_utf8(out, c);
}

}  // namespace

std::string debug_char(char32_t c) {
  std::string out = "'";
  append_escaped(out, c, '\'');
  out += '\'';
  return out;
}

std::string debug_str(std::string_view s) { return debug_str(s, nullptr); }

std::string debug_str(std::string_view s, bool (*also_escape)(char32_t)) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) append_escaped(out, decode_utf8_lossy(s, i), '"', also_escape);
  out += '"';
  return out;
}

}  // namespace zor
