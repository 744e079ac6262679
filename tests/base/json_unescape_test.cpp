// Decoding a JSON string's content, the one unescaper of checked texts.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/json_read.h"

namespace zor {
namespace json_unescape_test {

TEST(JsonUnescape, EscapesAndSurrogatePairs) {
  struct Case {
    const char* content;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {R"(plain)", "plain"},
      {R"(a\"b\\c\/d\b\f\n\r\t)", "a\"b\\c/d\b\f\n\r\t"},
      {R"(\u00e9\u00E9)", "\xC3\xA9\xC3\xA9"},
      {R"(\ud83d\ude00)", "\xF0\x9F\x98\x80"},
      {R"(\u0000)", std::string("\0", 1)},
      {R"(\udc00)", std::nullopt},
      {R"(\ud800x)", std::nullopt},
      {R"(\ud800\u0041)", std::nullopt},
      {R"(\u12)", std::nullopt},
      {R"(\q)", std::nullopt},
      {R"(tail\)", std::nullopt},
  };
  for (const Case& c : cases) {
    std::string out;
    const bool ok = json_unescape(c.content, out);
    EXPECT_EQ(ok, c.want.has_value()) << c.content;
    if (ok && c.want) {
      EXPECT_EQ(out, *c.want) << c.content;
    }
  }
  // Agrees with the reader on a whole document.
  std::string out;
  ASSERT_TRUE(json_unescape(R"(x\u20ac\n)", out));
  EXPECT_EQ(json_write(*json_read(R"("x\u20ac\n")")), json_write(nlohmann::ordered_json(out)));
}

}  // namespace json_unescape_test
}  // namespace zor
