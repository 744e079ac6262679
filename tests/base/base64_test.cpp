#include "base/base64.h"

#include <gtest/gtest.h>

namespace zor {
namespace base64_test {

std::string as_text(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

TEST(Base64, EncodesRfc4648Vectors) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},         {"f", "Zg=="},        {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"{}", "e30="},
  };
  for (const auto& [plain, encoded] : cases) {
    EXPECT_EQ(base64_encode(std::string_view(plain)), encoded);
    auto back = base64_decode(encoded);
    ASSERT_TRUE(back.has_value()) << encoded;
    EXPECT_EQ(as_text(*back), plain);
  }
}

TEST(Base64, RoundTripsEveryByteValueAndLength) {
  std::vector<uint8_t> data;
  for (int n = 0; n < 300; ++n) {
    const std::string std_text = base64_encode(data);
    auto back = base64_decode(std_text);
    ASSERT_TRUE(back.has_value()) << n;
    EXPECT_EQ(*back, data);
    const std::string url_text = base64url_encode_nopad(data);
    EXPECT_EQ(url_text.find_first_of("+/="), std::string::npos);
    auto url_back = base64url_decode_nopad(url_text);
    ASSERT_TRUE(url_back.has_value()) << n;
    EXPECT_EQ(*url_back, data);
    data.push_back(static_cast<uint8_t>(n * 37 + 11));
  }
}

TEST(Base64, RefusesNonCanonicalText) {
  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {"e30", "Invalid padding"},
      {"e30==", "Invalid padding"},
      {"Zg=", "Invalid padding"},
      {"Zg", "Invalid padding"},
      {"====", "Invalid padding"},
      {"e3 0=", "Invalid symbol 32, offset 2."},
      {"e30=\n", "Invalid symbol 10, offset 4."},
      {" e30=", "Invalid symbol 32, offset 0."},
      {"e=30", "Invalid symbol 61, offset 1."},
      {"Zm9v-A==", "Invalid symbol 45, offset 4."},
      {"Z===", "Invalid input length."},
      {"Zm9vY", "Invalid input length."},
      {"Zh==", "Invalid last symbol 104, offset 1."},  // low 4 bits must be zero
      {"Zm9=", "Invalid last symbol 57, offset 2."},   // low 2 bits must be zero
  };
  for (const auto& c : cases) {
    auto r = base64_decode(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().display(), c.message) << c.text;
  }
}

TEST(Base64, UrlSafeVariantRefusesPaddingAndStandardSymbols) {
  EXPECT_EQ(base64url_encode_nopad(std::string_view("\xfb\xff")), "-_8");
  EXPECT_EQ(as_text(*base64url_decode_nopad("-_8")), "\xfb\xff");
  EXPECT_EQ(base64url_decode_nopad("Zg==").error().display(), "Invalid symbol 61, offset 2.");
  EXPECT_EQ(base64url_decode_nopad("+_8").error().display(), "Invalid symbol 43, offset 0.");
  EXPECT_EQ(base64url_decode_nopad("Zh").error().display(), "Invalid last symbol 104, offset 1.");
}

}  // namespace base64_test
}  // namespace zor
