#include "base/endian.h"

#include <gtest/gtest.h>

#include <array>

namespace zor {
namespace endian_test {

TEST(Endian, StoresAndLoadsInTheStatedByteOrder) {
  std::array<uint8_t, 8> b{};
  store_le<uint64_t>(b.data(), 0x0102030405060708ull);
  EXPECT_EQ(b, (std::array<uint8_t, 8>{8, 7, 6, 5, 4, 3, 2, 1}));
  EXPECT_EQ(load_le<uint64_t>(b.data()), 0x0102030405060708ull);
  EXPECT_EQ(load_le<uint32_t>(b.data() + 1), 0x04050607u);  // unaligned

  store_le<uint16_t>(b.data(), 0xBEEF);
  EXPECT_EQ(b[0], 0xEF);
  EXPECT_EQ(b[1], 0xBE);

  store_be<uint32_t>(b.data(), 0x0A0B0C0Du);
  EXPECT_EQ(b[0], 0x0A);
  EXPECT_EQ(b[3], 0x0D);
  EXPECT_EQ(load_be<uint32_t>(b.data()), 0x0A0B0C0Du);

  // A signed value is stored as its two's-complement bits.
  store_le<int32_t>(b.data(), -2);
  EXPECT_EQ(b[0], 0xFE);
  EXPECT_EQ(b[3], 0xFF);
  EXPECT_EQ(load_le<int32_t>(b.data()), -2);
}

}  // namespace endian_test
}  // namespace zor
