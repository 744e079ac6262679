#include "base/utf8.h"

#include <gtest/gtest.h>

namespace zor {
namespace {

TEST(Utf8, AcceptsWellFormedOnly) {
  struct Case {
    std::string_view bytes;
    bool valid;
  } cases[] = {
      {"", true},
      {"plain ascii", true},
      {"h\xC3\xA9llo", true},              // U+00E9
      {"\xE2\x82\xAC", true},              // U+20AC
      {"\xF0\x9F\x98\x80", true},          // U+1F600
      {"\xF4\x8F\xBF\xBF", true},          // U+10FFFF
      {"\xED\x9F\xBF", true},              // U+D7FF, just below the surrogates
      {std::string_view("a\0b", 3), true}, // NUL is a character
      {"\xC3", false},                     // truncated
      {"\xC3\x28", false},                 // bad continuation
      {"\x80", false},                     // lone continuation
      {"\xC0\xAF", false},                 // overlong '/'
      {"\xE0\x80\xAF", false},             // overlong
      {"\xF0\x8F\xBF\xBF", false},         // overlong
      {"\xED\xA0\x80", false},             // U+D800 surrogate
      {"\xF4\x90\x80\x80", false},         // above U+10FFFF
      {"\xF5\x80\x80\x80", false},
      {"\xFF", false},
      {"\xE2\x82", false},                 // truncated 3-byte form
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << testing::PrintToString(c.bytes);
}

TEST(Utf8, SequenceLengthAtPosition) {
  const std::string_view s = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xC3";
  const std::span<const uint8_t> b(reinterpret_cast<const uint8_t*>(s.data()), s.size());
  EXPECT_EQ(utf8_sequence_length(b, 0), 1u);
  EXPECT_EQ(utf8_sequence_length(b, 1), 2u);
  EXPECT_EQ(utf8_sequence_length(b, 2), 0u);  // inside a sequence
  EXPECT_EQ(utf8_sequence_length(b, 3), 3u);
  EXPECT_EQ(utf8_sequence_length(b, 6), 4u);
  EXPECT_EQ(utf8_sequence_length(b, 10), 0u);  // cut off by the end
}

}  // namespace
}  // namespace zor
