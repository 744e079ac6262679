#include "base/hash.h"

#include <gtest/gtest.h>
#include <xxhash.h>

#include <vector>

namespace zor {
namespace hash_test {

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

// XXH3-64 with seed 0 over bytes 0, 1, 2, ... of each length: one length
// per boundary of the algorithm's length classes (0, 1-3, 4-8, 9-16,
// 17-128, 129-240, more than 240, and more than one 1024-byte block).
// Expected values from Debian's `xxhsum -H3` (package xxhash 0.8.1), e.g.
//   python3 -c 'import sys; sys.stdout.buffer.write(bytes(range(17)))' | xxhsum -H3
// The empty input's value is the published 0x2D06800538D394C2.
TEST(Hash, Xxh3) {
  struct Case {
    size_t len;
    uint64_t want;
  } cases[] = {
      {0, 0x2d06800538d394c2ull},    {1, 0xc44bdff4074eecdbull},   {3, 0x5f4299fc161c9cbbull},
      {4, 0x60dab036a58211f2ull},    {8, 0x3a1c2d7c85af88f8ull},   {9, 0xe9612598145bb9dcull},
      {16, 0x8355e3a6f61770dbull},   {17, 0x9ef341a99de37328ull},  {128, 0x85c6174c7ff4c46bull},
      {129, 0xec7642b431ba3e5aull},  {240, 0x375a384d957fe865ull}, {241, 0x02e8cd95421c6d02ull},
      {2048, 0xdd420471ff96bd00ull},
  };
  for (const auto& c : cases) {
    const auto msg = seq(c.len);
    EXPECT_EQ(xxh3_64(msg), c.want) << c.len;
    EXPECT_EQ(xxh3_64(std::string_view(reinterpret_cast<const char*>(msg.data()), msg.size())), c.want) << c.len;
  }
}

// Long inputs take the processor's widest XXH3 build (AVX2 where present):
// every length class, and every split of the two-part form, agrees with the
// system library's own build, one-shot over the joined bytes.
TEST(Hash, Xxh3LongInputsAndSplitsMatchTheSystemLibrary) {
  for (size_t len : {0u, 1u, 240u, 241u, 1023u, 1024u, 1025u, 4103u, 100'000u}) {
    std::vector<uint8_t> msg(len);
    for (size_t i = 0; i < len; ++i) msg[i] = static_cast<uint8_t>(i * 131 + (i >> 8));
    const uint64_t want = XXH3_64bits(msg.data(), msg.size());
    EXPECT_EQ(xxh3_64(msg), want) << len;
    for (size_t cut : {size_t{0}, len / 3, len / 2, len}) {
      std::span<const uint8_t> all(msg);
      EXPECT_EQ(xxh3_64(all.first(cut), all.subspan(cut)), want) << len << " split at " << cut;
    }
  }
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

}  // namespace hash_test
}  // namespace zor
