#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base/utf8.h"

namespace zor {
namespace utf8_fault_test {

std::span<const uint8_t> bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

TEST(Utf8Fault, NamesWhereAndHowInputStopsBeingUtf8) {
  struct Case {
    std::string input;
    std::optional<std::string> text;  // nothing: well formed
  };
  const Case cases[] = {
      {"", std::nullopt},
      {"plain ascii", std::nullopt},
      {"h\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", std::nullopt},
      {"a\xFF", "invalid utf-8 sequence of 1 bytes from index 1"},
      {"ok\xC0\x80", "invalid utf-8 sequence of 1 bytes from index 2"},         // overlong lead
      {"\x80", "invalid utf-8 sequence of 1 bytes from index 0"},               // stray continuation
      {"\xE2\x82", "incomplete utf-8 byte sequence from index 0"},              // cut by the end
      {"\xE2\x82" "A", "invalid utf-8 sequence of 2 bytes from index 0"},       // cut by a letter
      {"\xED\xA0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},       // a surrogate
      {"xy\xF0\x9F\x98", "incomplete utf-8 byte sequence from index 2"},
      {"\xF0\x9F\x98" "A", "invalid utf-8 sequence of 3 bytes from index 0"},
      {"\xF4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},   // above U+10FFFF
  };
  for (const auto& c : cases) {
    const auto fault = find_utf8_fault(bytes(c.input));
    EXPECT_EQ(fault.has_value(), !is_valid_utf8(c.input)) << c.input;
    if (!c.text) {
      EXPECT_FALSE(fault) << c.input;
      continue;
    }
    ASSERT_TRUE(fault) << c.input;
    EXPECT_EQ(utf8_fault_text(*fault), *c.text);
  }
}

}  // namespace utf8_fault_test
}  // namespace zor
