#include "base/bytes.h"

#include <gtest/gtest.h>

namespace zor {
namespace bytes_test {

TEST(Bytes, SliceSharesStorageAndClamps) {
  Bytes b = Bytes::copy_from(std::string_view("hello world"));
  Bytes mid = b.slice(6, 5);
  EXPECT_EQ(mid.view(), "world");
  EXPECT_EQ(mid.data(), b.data() + 6);  // no copy
  EXPECT_EQ(b.use_count(), 2);

  EXPECT_EQ(b.slice(6, 100).view(), "world");  // length clamped
  EXPECT_EQ(b.slice(6).view(), "world");
  EXPECT_TRUE(b.slice(11).empty());
  EXPECT_TRUE(b.slice(50, 3).empty());
  EXPECT_EQ(b.slice(50, 3).use_count(), 0);  // empty slices hold nothing

  // A slice of a slice stays within the original and outlives it.
  Bytes inner;
  {
    Bytes outer = Bytes::copy_from(std::string_view("abcdef")).slice(1, 4);  // "bcde"
    inner = outer.slice(1, 2);
  }
  EXPECT_EQ(inner.view(), "cd");
  EXPECT_EQ(inner.use_count(), 1);
}

TEST(Bytes, FreezeMovesWithoutCopying) {
  BytesMut m(16);
  m.append(std::string_view("abc"));
  m.push('d');
  const uint8_t* before = m.data();
  Bytes frozen = m.freeze();
  EXPECT_EQ(frozen.view(), "abcd");
  EXPECT_EQ(frozen.data(), before);
  EXPECT_TRUE(m.empty());
  m.append(std::string_view("x"));  // still usable afterwards
  EXPECT_EQ(m.view(), "x");
  EXPECT_EQ(frozen.view(), "abcd");

  EXPECT_TRUE(BytesMut().freeze().empty());
}

TEST(Bytes, FromOwnedStorageAndEquality) {
  std::vector<uint8_t> v{1, 2, 3};
  const uint8_t* p = v.data();
  Bytes a = Bytes::from_vector(std::move(v));
  EXPECT_EQ(a.data(), p);
  std::string s = "\x01\x02\x03";
  Bytes b = Bytes::from_string(std::move(s));
  EXPECT_EQ(a, b);
  EXPECT_FALSE(a == a.slice(1));
  EXPECT_EQ(Bytes(), Bytes::copy_from(std::string_view()));
  Bytes c = a;  // copies share
  EXPECT_EQ(c.data(), a.data());
  EXPECT_EQ(a.use_count(), 2);
}

TEST(Bytes, RetainsOnlyItselfWhenItSpansItsStorage) {
  std::vector<uint8_t> roomy;
  roomy.reserve(100);
  roomy.assign(10, 1);
  const Bytes whole = Bytes::copy_from(std::string_view("abcdef"));
  struct Case {
    const char* name;
    Bytes b;
    bool want;
  } cases[] = {
      {"copied", whole, true},
      {"full slice", whole.slice(0), true},
      {"part slice", whole.slice(1, 2), false},
      {"vector with ten times the room", Bytes::from_vector(std::move(roomy)), false},
      {"string", Bytes::from_string(std::string(40, 'x')), true},
      {"foreign owner", Bytes::from_owner(std::make_shared<int>(0), reinterpret_cast<const uint8_t*>("zz"), 2), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.b.retains_only_itself(), c.want) << c.name;
    EXPECT_LT(c.b.size(), 64u) << c.name;  // the flag never shows in the size
  }
  EXPECT_EQ(whole.slice(0).view(), "abcdef");
}

}  // namespace bytes_test
}  // namespace zor
