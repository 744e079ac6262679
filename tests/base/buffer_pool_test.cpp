#include "base/buffer_pool.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

namespace zor {
namespace buffer_pool_test {

void fill(BytesMut& b, std::string_view s) {
  std::memcpy(b.data(), s.data(), s.size());
  b.set_filled(s.size());
}

TEST(BufferPool, ALentBlockComesBackOnlyAfterItsLastHolder) {
  BufferPool pool(64, 4);
  BytesMut b = pool.acquire();
  EXPECT_TRUE(b.is_lent());
  EXPECT_TRUE(b.empty());
  EXPECT_EQ(b.capacity(), 64u);
  fill(b, "hello world");
  const uint8_t* block = b.data();

  Bytes frozen = b.freeze();
  EXPECT_EQ(frozen.data(), block);  // no copy
  EXPECT_EQ(frozen.view(), "hello world");
  EXPECT_FALSE(b.is_lent());
  Bytes tail = frozen.slice(6);
  frozen = Bytes();
  EXPECT_EQ(pool.idle(), 0u);  // the slice still holds the block
  EXPECT_EQ(tail.view(), "world");
  tail = Bytes();
  EXPECT_EQ(pool.idle(), 1u);

  BytesMut again = pool.acquire();
  EXPECT_EQ(again.data(), block);
  EXPECT_EQ(pool.blocks_made(), 1u);
}

TEST(BufferPool, GrowingPastTheBlockMovesIntoAVectorAndGivesTheBlockBack) {
  BufferPool pool(8, 4);
  BytesMut b = pool.acquire();
  fill(b, "abcdef");
  b.append(std::string_view("ghijkl"));  // 12 bytes > 8
  EXPECT_FALSE(b.is_lent());
  EXPECT_EQ(b.view(), "abcdefghijkl");
  EXPECT_EQ(pool.idle(), 1u);

  BytesMut c = pool.acquire();
  c.append(std::string_view("xy"));
  c.resize(4);  // growth within the block reads as zero
  EXPECT_TRUE(c.is_lent());
  EXPECT_EQ(c.view(), std::string_view("xy\0\0", 4));
  c.storage().push_back('z');  // an encoder's vector: moved out first
  EXPECT_FALSE(c.is_lent());
  EXPECT_EQ(c.view(), std::string_view("xy\0\0z", 5));
}

TEST(BufferPool, KeepsAtMostItsBoundIdleAndOutlivesNoHolder) {
  constexpr size_t kKeep = 3;
  std::optional<BufferPool> pool;
  pool.emplace(32, kKeep);
  std::vector<BytesMut> out;
  for (size_t i = 0; i < kKeep + 2; ++i) out.push_back(pool->acquire());
  EXPECT_EQ(pool->blocks_made(), kKeep + 2);
  out.clear();
  EXPECT_EQ(pool->idle(), kKeep);
  for (size_t i = 0; i < kKeep; ++i) out.push_back(pool->acquire());
  EXPECT_EQ(pool->blocks_made(), kKeep + 2);

  // A block frozen and released on another thread after its pool is gone.
  fill(out[0], "late");
  Bytes late = out[0].freeze();
  out.clear();
  pool.reset();
  std::thread([held = std::move(late)]() mutable {
    EXPECT_EQ(held.view(), "late");
    held = Bytes();
  }).join();
}

}  // namespace buffer_pool_test
}  // namespace zor
