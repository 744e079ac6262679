#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <bit>
#include <random>

#include "vaultmere/blob/chunking.h"
#include "vaultmere/support.h"

namespace zor::vaultmere {
namespace {

using testing::random_bytes;

TEST(FastCdc, GearTableIsThePublishedDerivation) {
  // Entry i: the first 8 bytes, big endian, of MD5 over 64 bytes of value i.
  for (int i = 0; i < 256; ++i) {
    uint8_t in[64], md[EVP_MAX_MD_SIZE];
    std::memset(in, i, sizeof in);
    unsigned len = 0;
    ASSERT_EQ(EVP_Digest(in, sizeof in, md, &len, EVP_md5(), nullptr), 1);
    uint64_t v = 0;
    for (int b = 0; b < 8; ++b) v = v << 8 | md[b];
    EXPECT_EQ(kFastCdcGear[i], v) << i;
  }
  for (size_t bits = 5; bits < kFastCdcMasks.size(); ++bits) EXPECT_EQ(std::popcount(kFastCdcMasks[bits]), static_cast<int>(bits));
}

TEST(FastCdc, ParameterChecks) {
  struct Case {
    ChunkingStrategy s;
    bool production, bounds;
  } cases[] = {
      {ChunkingStrategy::production_cdc(), true, true},
      {ChunkingStrategy::cdc(1048576, 4194304, 16777215), false, true},
      {ChunkingStrategy::cdc(64, 256, 1024), false, true},
      {ChunkingStrategy::cdc(63, 256, 1024), false, false},
      {ChunkingStrategy::cdc(256, 256, 1024), false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bool(check_production_chunking(c.s)), c.production);
    EXPECT_EQ(bool(validate_cdc_params(c.s.min, c.s.avg, c.s.max)), c.bounds);
  }
  EXPECT_EQ(validate_cdc_params(63, 100, 10).error().display(), "blob backend error: CDC params: min 63 outside [64, 1048576]");
  EXPECT_EQ(validate_cdc_params(256, 256, 1024).error().display(),
            "blob backend error: CDC params: must hold min < avg < max; got min=256 avg=256 max=1024");
  EXPECT_EQ(check_production_chunking(ChunkingStrategy::fixed(4194303)).error().display(),
            "blob backend error: store_stream_tree: ChunkingStrategy::Fixed { size: 4194303 } does not match "
            "v0.2-compatible BLOB_CHUNK_SIZE_BYTES (4194304); other fixed sizes break chunk-level dedup with v0.2 blobs");
  EXPECT_TRUE(check_production_chunking(ChunkingStrategy::fixed(4194304)));
}

// The FastCDC 2020 cut one byte at a time, as the paper first states it:
// fp = (fp << 1) + Gear[b], the strict mask below avg, the loose one after.
// Positions are taken in pairs by the two-byte form, so the scan stops at
// the last whole pair.
size_t oracle_cut(const FastCdcParams& p, std::span<const uint8_t> d) {
  if (d.size() <= p.min) return d.size();
  const size_t n = std::min<size_t>(d.size(), p.max);
  uint64_t fp = 0;
  for (size_t i = p.min; i < n / 2 * 2; ++i) {
    fp = (fp << 1) + kFastCdcGear[d[i]];
    if ((fp & (i < p.avg ? p.mask_s : p.mask_l)) == 0) return i;
  }
  return n;
}

TEST(FastCdc, CutMatchesOneByteFormAndStreamingMatchesOneBuffer) {
  const auto p = FastCdcParams::make(4096, 16384, 65536);
  auto data = random_bytes(3 << 20, 42);
  std::vector<size_t> want;
  for (size_t off = 0; off < data.size();) {
    std::span<const uint8_t> rest(data.data() + off, data.size() - off);
    const size_t c = fastcdc_cut(p, rest);
    ASSERT_EQ(c, oracle_cut(p, rest)) << off;
    ASSERT_GE(c, 1u);
    ASSERT_LE(c, 65536u);
    want.push_back(c);
    off += c;
  }
  ASSERT_GT(want.size(), 50u);
  std::mt19937 rng(1);
  for (int round = 0; round < 3; ++round) {
    auto cutter = *CdcCutter::create(4096, 16384, 65536);
    std::vector<size_t> got;
    std::vector<uint8_t> joined;
    for (size_t off = 0; off < data.size();) {
      const size_t n = std::min<size_t>(data.size() - off, round == 0 ? 1 + rng() % 64 : 1 + rng() % 200000);
      cutter.push(std::span<const uint8_t>(data.data() + off, n));
      off += n;
      while (auto c = cutter.next_cut()) {
        got.push_back(c->size());
        joined.insert(joined.end(), c->begin(), c->end());
      }
    }
    for (auto& c : cutter.finish()) {
      got.push_back(c.size());
      joined.insert(joined.end(), c.begin(), c.end());
    }
    EXPECT_EQ(got, want) << "round " << round;
    EXPECT_EQ(joined, data);
  }
}

TEST(FastCdc, ShortContentAndCutAtMax) {
  auto cutter = *CdcCutter::create(1024, 4096, 16384);
  auto small = random_bytes(1000, 3);
  cutter.push(small);
  EXPECT_FALSE(cutter.next_cut());
  auto rest = cutter.finish();
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_EQ(rest[0].size(), 1000u);

  // Content with no cut point in its first max bytes is cut at exactly max,
  // without waiting for more data.
  const auto p = FastCdcParams::make(64, 4194304, 4194305);
  for (uint64_t seed = 0;; ++seed) {
    ASSERT_LT(seed, 40u) << "no cut-free content found";
    auto d = random_bytes(4194305, seed);
    if (fastcdc_cut(p, d) != 4194305) continue;
    auto c = *CdcCutter::create(64, 4194304, 4194305);
    c.push(d);
    auto chunk = c.next_cut();
    ASSERT_TRUE(chunk);
    EXPECT_EQ(chunk->size(), 4194305u);
    break;
  }
}

}  // namespace
}  // namespace zor::vaultmere
