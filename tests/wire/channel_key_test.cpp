#include <gtest/gtest.h>

#include "wire/channel_key.h"

namespace zor::wire {
namespace channel_key_test {

// Names of `len` letters 'c', one length per boundary of XXH3-64's length
// classes. Expected hashes from Debian's `xxhsum -H3` (package xxhash
// 0.8.1): printf '%255s' | tr ' ' c | xxhsum -H3.
TEST(ChannelKey, HashAndHint) {
  struct Case {
    size_t len;
    uint64_t hash;
  } cases[] = {
      {1, 0x8c40219a46b9f81bull},   {3, 0x396345e0d52df013ull},   {4, 0x9bc2cdd3c2c2dd45ull},
      {8, 0x1cfa5c47cb2f402eull},   {9, 0x634dc9997fb1bf6full},   {16, 0xf39dc3c1f67ad6d8ull},
      {17, 0x4c4dcedfa8919e70ull},  {128, 0x9999e819237570d6ull}, {129, 0xf92eb13ffff843f6ull},
      {240, 0xa2fa640af7bec569ull}, {241, 0x5d911035549cfeafull}, {255, 0x13380d11bcab01f8ull},
  };
  for (const auto& c : cases) {
    auto name = std::make_shared<const std::string>(std::string(c.len, 'c'));
    ChannelKey key(name);
    EXPECT_EQ(key.len(), c.len);
    EXPECT_EQ(key.channel_hash(), c.hash) << c.len;
    EXPECT_EQ(key.channel_hint(), static_cast<uint16_t>(c.hash & 0xFFFF)) << c.len;
  }
}

TEST(ChannelKey, SharesTheNameWithoutCopying) {
  auto name = std::make_shared<const std::string>("sensors/temperature");
  ChannelKey a(name), b(name);
  EXPECT_EQ(a.name().data(), name->data());
  EXPECT_EQ(b.shared_name().get(), name.get());
  EXPECT_EQ(name.use_count(), 3);
  EXPECT_EQ(a, b);
  EXPECT_NE(a.channel_hash(), ChannelKey(std::make_shared<const std::string>("sensors/humidity")).channel_hash());
}

}  // namespace channel_key_test
}  // namespace zor::wire
