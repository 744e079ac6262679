#include <gtest/gtest.h>

#include <random>

#include "vaultmere/blob/erasure.h"
#include "vaultmere/gf_oracle.h"
#include "vaultmere/support.h"

namespace zor::vaultmere {
namespace erasure_test {

using testing::hash_of;
using testing::oracle_parity;
using testing::random_bytes;

std::vector<std::span<const uint8_t>> spans(const std::vector<std::vector<uint8_t>>& v) {
  return {v.begin(), v.end()};
}

TEST(RsCodec, ParityAgreesWithIndependentFieldCode) {
  for (auto [k, m] : {std::pair{10, 4}, std::pair{4, 2}, std::pair{1, 1}, std::pair{3, 5}}) {
    auto codec = RsCodec::create(static_cast<uint8_t>(k), static_cast<uint8_t>(m));
    ASSERT_TRUE(codec);
    std::vector<std::vector<uint8_t>> data;
    for (int i = 0; i < k; ++i) data.push_back(random_bytes(1000, 100 + i));
    auto parity = (*codec)->encode(spans(data));
    ASSERT_TRUE(parity);
    EXPECT_EQ(*parity, oracle_parity(data, m)) << "k=" << k << " m=" << m;
    if (k == 1) {
      EXPECT_EQ((*parity)[0], data[0]) << "k = 1: parity equals the data";
    }
  }
}

TEST(RsCodec, ReconstructsFromAnyKShards) {
  auto codec = *RsCodec::create(10, 4);
  std::vector<std::vector<uint8_t>> data;
  for (int i = 0; i < 10; ++i) data.push_back(random_bytes(4096, i));
  auto parity = *codec->encode(spans(data));
  std::mt19937 rng(7);
  for (int trial = 0; trial < 40; ++trial) {
    std::vector<unsigned> order(14);
    std::iota(order.begin(), order.end(), 0u);
    std::shuffle(order.begin(), order.end(), rng);
    std::vector<std::optional<std::vector<uint8_t>>> slots(14);
    for (unsigned i = 0; i < 10; ++i) {
      const unsigned s = order[i];
      slots[s] = s < 10 ? data[s] : parity[s - 10];
    }
    ASSERT_TRUE(codec->reconstruct_data(slots));
    for (unsigned i = 0; i < 10; ++i) EXPECT_EQ(*slots[i], data[i]);
  }
  std::vector<std::optional<std::vector<uint8_t>>> short_slots(13);
  EXPECT_EQ(codec->reconstruct_data(short_slots).error().display(),
            "blob backend error: RS reconstruct_data: expected 14 shard slots (k=10 + m=4), got 13");
  std::vector<std::optional<std::vector<uint8_t>>> nine(14);
  for (int i = 0; i < 9; ++i) nine[i] = data[i];
  EXPECT_TRUE(codec->reconstruct_data(nine).error().display().starts_with("blob backend error: RS reconstruct_data failed: "));
}

TEST(RsCodec, ParameterAndShapeErrors) {
  struct Case {
    int k, m;
    const char* want;
  } cases[] = {
      {0, 1, "blob backend error: RS params: k must be >= 1; zero-data stripe is invalid"},
      {1, 0, "blob backend error: RS params: m must be >= 1; zero-parity stripe cannot reconstruct losses"},
      {200, 56, "blob backend error: RS params: k + m = 256 exceeds the wire-format maximum 255"},
  };
  for (const auto& c : cases) EXPECT_EQ(validate_rs_params(c.k, c.m).error().display(), c.want);
  EXPECT_TRUE(RsCodec::create(1, 254));
  EXPECT_TRUE(validate_rs_params(100, 100));
  auto codec = *RsCodec::create(3, 2);
  std::vector<std::vector<uint8_t>> two = {{1}, {2}};
  EXPECT_EQ(codec->encode(spans(two)).error().display(), "blob backend error: RS encode: expected 3 data shards, got 2");
  std::vector<std::vector<uint8_t>> empty = {{}, {}, {}};
  EXPECT_EQ(codec->encode(spans(empty)).error().display(), "blob backend error: RS encode: data shards must be non-empty");
  std::vector<std::vector<uint8_t>> ragged = {{1, 2}, {1}, {1, 2}};
  EXPECT_EQ(codec->encode(spans(ragged)).error().display(),
            "blob backend error: RS encode: all data shards must be the same length (caller is responsible for "
            "zero-padding short chunks)");
}

ChunkRef data_ref(const std::vector<uint8_t>& c) {
  return ChunkRef{hash_of(c), static_cast<uint32_t>(c.size()), ChunkRole::data()};
}

TEST(RsStriper, StripesAndLeftover) {
  auto striper = *RsStriper::create(Encoding::reed_solomon(10, 4));
  std::vector<ClosedStripe> closed;
  for (int i = 0; i < 25; ++i) {
    auto c = random_bytes(100 + i, i);
    auto r = striper.push_chunk(Bytes::from_vector(std::vector<uint8_t>(c)), data_ref(c));
    ASSERT_TRUE(r);
    if (*r) closed.push_back(std::move(**r));
  }
  ASSERT_EQ(closed.size(), 2u);
  for (const auto& s : closed) {
    EXPECT_EQ(s.block.chunks.size(), 14u);
    EXPECT_EQ(s.parity.size(), 4u);
    EXPECT_EQ(s.block.chunks[10].role, ChunkRole::parity(0));
  }
  EXPECT_EQ(closed[0].block.chunks[10].size, 109u) << "shards are coded at the longest data chunk";
  auto left = std::move(striper).finish();
  ASSERT_TRUE(left);
  EXPECT_EQ(left->block.encoding, Encoding::replicated());
  EXPECT_EQ(left->block.chunks.size(), 5u);
  EXPECT_TRUE(left->parity.empty());
}

TEST(RsStriper, PaddingParityRoleAndEmptyFinish) {
  auto striper = *RsStriper::create(Encoding::reed_solomon(3, 2));
  std::vector<uint8_t> big(4194304, 3), big2(4194304, 5), tiny = {9};
  auto bad = striper.push_chunk(Bytes{}, ChunkRef{hash_of(tiny), 1, ChunkRole::parity(0)});
  EXPECT_TRUE(bad.error().display().starts_with("blob backend error: RsStriper::push_chunk received a non-data chunk"));
  ASSERT_FALSE(*striper.push_chunk(Bytes::from_vector(std::vector<uint8_t>(big)), data_ref(big)));
  ASSERT_FALSE(*striper.push_chunk(Bytes::from_vector(std::vector<uint8_t>(big2)), data_ref(big2)));
  auto s = striper.push_chunk(Bytes::from_vector(std::vector<uint8_t>(tiny)), data_ref(tiny));
  ASSERT_TRUE(s && *s) << "the refused parity push left the stripe as it was";
  EXPECT_EQ((*s)->block.chunks[2].size, 1u);
  EXPECT_EQ((*s)->block.chunks[3].size, 4194304u);
  std::vector<uint8_t> padded(4194304, 0);
  padded[0] = 9;
  EXPECT_EQ((*s)->parity, oracle_parity({big, big2, padded}, 2));
  EXPECT_EQ((*s)->block.chunks[4].hash, hash_of((*s)->parity[1]));
  EXPECT_FALSE(std::move(striper).finish());
}

}  // namespace erasure_test
}  // namespace zor::vaultmere
