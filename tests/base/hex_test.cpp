#include "base/hex.h"

#include <gtest/gtest.h>

namespace zor {
namespace hex_test {

TEST(Hex, EncodeIsLowercase) {
  const std::vector<uint8_t> v{0x00, 0x0f, 0xa5, 0xff};
  EXPECT_EQ(hex_encode(v), "000fa5ff");
  EXPECT_EQ(hex_encode(std::span<const uint8_t>()), "");
  EXPECT_EQ(hex_encode(std::string_view("zor")), "7a6f72");
}

TEST(Hex, DecodeAcceptsEitherCaseOnly) {
  EXPECT_EQ(hex_decode("000fA5Ff").value(), (std::vector<uint8_t>{0x00, 0x0f, 0xa5, 0xff}));
  EXPECT_TRUE(hex_decode("").value().empty());

  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"abc", "Odd number of digits"},
      {"0g", "Invalid character 'g' at position 1"},
      {"0x12", "Invalid character 'x' at position 1"},
      {"12 34", "Odd number of digits"},
      {"12 345", "Invalid character ' ' at position 2"},
      {"12\n4", "Invalid character '\\n' at position 2"},
      {"\x7f" "0", "Invalid character '\\u{7f}' at position 0"},
      {"+a", "Invalid character '+' at position 0"},
  };
  for (const auto& c : cases) {
    auto r = hex_decode(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().display(), c.error) << c.text;
  }
}

TEST(Hex, FixedSizeDecode) {
  auto a = hex_decode_array<2>("beef");
  ASSERT_TRUE(a);
  EXPECT_EQ((*a)[0], 0xbe);
  EXPECT_EQ((*a)[1], 0xef);
  EXPECT_EQ(hex_decode_array<2>("beefbe").error().display(), "Invalid string length");
  EXPECT_EQ(hex_decode_array<2>("bee").error().display(), "Odd number of digits");

  std::array<uint8_t, 2> out{1, 2};
  EXPECT_FALSE(hex_decode_into("beeg", out));
  EXPECT_EQ(out, (std::array<uint8_t, 2>{1, 2}));  // untouched on failure
}

}  // namespace hex_test
}  // namespace zor

namespace zor {
namespace hex_test {
TEST(Hex, NumberWithPrefixHasNoLeadingZeros) {
  EXPECT_EQ(hex_0x(0), "0x0");
  EXPECT_EQ(hex_0x(3), "0x3");
  EXPECT_EQ(hex_0x(0xABCDEF0123456789), "0xabcdef0123456789");
}
}  // namespace hex_test
}  // namespace zor
