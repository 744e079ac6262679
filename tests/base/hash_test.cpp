#include "base/hash.h"

#include <gtest/gtest.h>

#include <vector>

namespace zor {
namespace {

std::vector<uint8_t> seq(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i);
  return v;
}

// Expected values come from an independent Python implementation of
// SipHash-c-d (checked first against the published SipHash-2-4 vectors,
// e.g. key 00..0f, message 00..0e -> 0xa129ca6149be45e5), run with c=1, d=3
// and the zero key.
TEST(Hash, SipHash13ZeroKey) {
  struct Case {
    std::vector<uint8_t> msg;
    uint64_t want;
  } cases[] = {
      {{}, 0xd1fba762150c532cull},
      {{'a'}, 0x407448d2b89b1813ull},
      {{'a', 'b', 'c'}, 0xc03bc3a0042630f2ull},
      {seq(7), 0x2f098ab0c751325aull},
      {seq(8), 0xead411e67ebe2eeaull},  // exactly one block
      {seq(15), 0xf30eb725bb91c9eaull},
      {seq(16), 0x8972188433a5c5b7ull},
      {{'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd'}, 0xb1b1f2e707e4ac8aull},
  };
  for (const auto& c : cases) EXPECT_EQ(siphash13_zero_key(c.msg), c.want) << c.msg.size();
}

TEST(Hash, Xxh3) {
  EXPECT_EQ(xxh3_64(std::span<const uint8_t>()), 0x2D06800538D394C2ull);
  const std::vector<uint8_t> abc{'a', 'b', 'c'};
  EXPECT_EQ(xxh3_64(std::string_view("abc")), xxh3_64(abc));
  EXPECT_NE(xxh3_64(std::string_view("abc")), xxh3_64(std::string_view("abd")));
}

TEST(Hash, MulHighMapsIntoRange) {
  struct Case {
    uint64_t hash, n, want;
  } cases[] = {
      {0, 4, 0},
      {1ull << 62, 4, 1},
      {1ull << 63, 4, 2},
      {UINT64_MAX, 4, 3},
      {UINT64_MAX, 1, 0},
      {UINT64_MAX, UINT64_MAX, UINT64_MAX - 1},
      {12345, 0, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(mul_high(c.hash, c.n), c.want) << c.hash << " " << c.n;
  static_assert(mul_high(1ull << 63, 4) == 2);
}

}  // namespace
}  // namespace zor
