#include "base/unicode_space.h"
#include "base/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zor {
namespace utf8_test {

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

// The Unicode standard's own example of U+FFFD substitution (section 3.9,
// "U+FFFD Substitution of Maximal Subparts"): 61 F1 80 80 E1 80 C2 62 80 63
// 80 BF 64 becomes a, 3 x U+FFFD, b, U+FFFD, c, 2 x U+FFFD, d.
TEST(Utf8, LossyReplacesEachMaximalSubpart) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
       "a\uFFFD\uFFFD\uFFFDb\uFFFDc\uFFFD\uFFFDd"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},                       // valid text unchanged
      {"\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},              // surrogate: lead has no valid second byte
      {"\xF0\x9F\x98", "\uFFFD"},                          // truncated at the end
      {"\xC0\xAF", "\uFFFD\uFFFD"},                         // overlong lead
      {"\xF4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},    // above U+10FFFF
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_lossy(c.in), c.out) << testing::PrintToString(c.in);
}

TEST(Utf8, DecodeAndEncodeScalars) {
  const std::string s = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xE2\x82" "b";
  std::vector<char32_t> got;
  std::string again;
  for (size_t i = 0; i < s.size();) {
    got.push_back(decode_utf8_lossy(s, i));
    append_utf8(again, got.back());
  }
  // A broken sequence costs one byte per U+FFFD.
  EXPECT_EQ(got, (std::vector<char32_t>{U'a', 0xE9, 0x20AC, 0x1F600, 0xFFFD, 0xFFFD, U'b'}));
  EXPECT_EQ(again, "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\uFFFD\uFFFD" "b");
}

// Independent reference: the White_Space code points encoded by hand.
TEST(Utf8, TrimsUnicodeWhiteSpaceAtBothEnds) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {" \t\r\nSome(Unauthorized)\v\f ", "Some(Unauthorized)"},
      {"\xC2\xA0\xE3\x80\x80x\xE2\x80\x8A\xE2\x80\xAF\xC2\x85", "x"},  // NBSP, ideographic, hair, NNBSP, NEL
      {"\xE1\x9A\x80" "a b\xE2\x81\x9F", "a b"},                             // inner space kept
      {"\xE2\x80\x8B" "a", "\xE2\x80\x8B" "a"},                               // U+200B is no white space
      {"\xE2\x80\xA8\xE2\x80\xA9", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(trim_unicode_space(c.in), c.out) << testing::PrintToString(c.in);
}

}  // namespace utf8_test
}  // namespace zor
