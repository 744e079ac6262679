#include <gtest/gtest.h>

#include "base/hash.h"
#include "wire/channel_key.h"

namespace zor::wire {
namespace {

TEST(ChannelKey, HashAndHint) {
  // XXH3-64, seed 0, default secret: the empty input's published value (a
  // channel name is never empty; this pins the hash variant).
  EXPECT_EQ(xxh3_64(std::string_view()), 0x2D06800538D394C2u);
  for (size_t len : {1u, 3u, 4u, 8u, 9u, 16u, 17u, 128u, 129u, 240u, 241u, 255u}) {
    auto name = std::make_shared<const std::string>(std::string(len, 'c'));
    ChannelKey key(name);
    EXPECT_EQ(key.len(), len);
    EXPECT_EQ(key.channel_hash(), xxh3_64(*name)) << len;
    EXPECT_EQ(key.channel_hint(), key.channel_hash() & 0xFFFF);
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

}  // namespace
}  // namespace zor::wire
