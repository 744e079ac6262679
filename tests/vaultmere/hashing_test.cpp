#include <gtest/gtest.h>

#include "crypto/blake3.h"
#include "vaultmere/support.h"

namespace zor::vaultmere {
namespace hashing_test {

using testing::random_bytes;
using testing::run;

TEST(ChunkHashing, BothSidesOfTheInlineLimit) {
  // The published digest of the empty input.
  auto empty = run(hash_owned_chunk({}));
  ASSERT_TRUE(empty);
  EXPECT_EQ(hash_hex(empty->hash), "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
  for (size_t n : {size_t{131071}, size_t{131072}, size_t{4194304}}) {
    auto data = random_bytes(n, n);
    const Hash32 want = crypto::blake3_hash(data);
    const uint8_t* where = data.data();
    auto owned = run(hash_owned_chunk(std::move(data)));
    ASSERT_TRUE(owned);
    EXPECT_EQ(owned->hash, want) << n;
    EXPECT_EQ(owned->data.data(), where) << "the very buffer comes back, " << n;
    EXPECT_EQ(run(hash_shared_chunk(Bytes::from_vector(std::move(owned->data)))), want) << n;
  }
}

}  // namespace hashing_test
}  // namespace zor::vaultmere
