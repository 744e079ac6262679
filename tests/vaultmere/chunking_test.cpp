#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <random>

#include "vaultmere/blob/chunking.h"
#include "vaultmere/support.h"

namespace zor::vaultmere {
namespace chunking_test {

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
  // The FastCDC 2020 reference implementation's table, by number of one-bits.
  const uint64_t published[26] = {
      0, 0, 0, 0, 0,
      0x0000000001804110, 0x0000000001803110, 0x0000000018035100, 0x0000001800035300,
      0x0000019000353000, 0x0000590003530000, 0x0000d90003530000, 0x0000d90103530000,
      0x0000d90303530000, 0x0000d90313530000, 0x0000d90f03530000, 0x0000d90303537000,
      0x0000d90703537000, 0x0000d90707537000, 0x0000d91707537000, 0x0000d91747537000,
      0x0000d91767537000, 0x0000d93767537000, 0x0000d93777537000, 0x0000d93777577000,
      0x0000db3777577000,
  };
  for (size_t bits = 0; bits < kFastCdcMasks.size(); ++bits) {
    EXPECT_EQ(kFastCdcMasks[bits], published[bits]) << bits;
    if (bits >= 5) {
      EXPECT_EQ(std::popcount(published[bits]), static_cast<int>(bits));
    }
  }
  // Normalisation level 2: the strict mask has two more bits than log2(avg),
  // the loose one two fewer.
  struct Case {
    uint32_t min, avg, max;
    uint64_t strict, loose;
  } cases[] = {
      {4096, 16384, 65536, 0x0000d90303537000, 0x0000d90103530000},
      {1048576, 4194304, 16777216, 0x0000d93777577000, 0x0000d91747537000},
  };
  for (const Case& c : cases) {
    const auto p = FastCdcParams::make(c.min, c.avg, c.max);
    EXPECT_EQ(p.mask_s, c.strict) << c.avg;
    EXPECT_EQ(p.mask_l, c.loose) << c.avg;
    EXPECT_EQ(p.mask_s_ls, c.strict << 1);
    EXPECT_EQ(p.mask_l_ls, c.loose << 1);
  }
}

// Content anyone can rebuild: SHA-256 of each little-endian u64 counter
// 0, 1, 2, ... concatenated and cut to `n` bytes.
std::vector<uint8_t> counter_sha256_bytes(size_t n) {
  std::vector<uint8_t> out(n);
  uint8_t md[EVP_MAX_MD_SIZE];
  for (uint64_t i = 0, off = 0; off < n; ++i, off += 32) {
    uint8_t le[8];
    for (int b = 0; b < 8; ++b) le[b] = static_cast<uint8_t>(i >> (8 * b));
    unsigned len = 0;
    EVP_Digest(le, sizeof le, md, &len, EVP_sha256(), nullptr);
    std::memcpy(out.data() + off, md, std::min<size_t>(32, n - off));
  }
  return out;
}

std::vector<size_t> chunk_lengths(const FastCdcParams& p, std::span<const uint8_t> d) {
  std::vector<size_t> out;
  for (size_t off = 0; off < d.size();) {
    const size_t c = fastcdc_cut(p, d.subspan(off));
    if (c == 0) return out;
    out.push_back(c);
    off += c;
  }
  return out;
}

TEST(FastCdc, ChunkLengthsOfFixedContentMatchAStandAloneImplementation) {
  // The expected lengths come from tests/support/fastcdc_reference.py: the
  // paper's byte-at-a-time FastCDC 2020, the Gear table from its MD5
  // derivation and the reference masks above, over the same content built
  // with hashlib.
  struct Case {
    size_t size;
    uint32_t min, avg, max;
    std::vector<size_t> lengths;
  } cases[] = {
      {1 << 20, 4096, 16384, 65536,
       {17147, 22363, 18890, 32462, 21296, 23184, 16515, 20346, 20386, 17488, 20172, 11607, 22561, 18547, 16427,
        20747, 24078, 18390, 17277, 18414, 22966, 17428, 24083, 21961, 25203, 19024, 16526, 15417, 17620, 16788,
        17124, 17880, 9804,  17235, 6844,  16512, 26548, 8738,  18081, 17597, 24809, 7262,  26691, 18632, 16024,
        17111, 17271, 17282, 23926, 17061, 14921, 21157, 16682, 17184, 17405, 23179, 303}},
      {24 << 20, 1048576, 4194304, 16777216, {4487425, 4626871, 4489118, 4880376, 6256383, 425651}},
  };
  for (const Case& c : cases) {
    const auto data = counter_sha256_bytes(c.size);
    EXPECT_EQ(chunk_lengths(FastCdcParams::make(c.min, c.avg, c.max), data), c.lengths) << c.size;
  }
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
  // Items of every parity, so hashed pairs straddle items; the chunks come
  // back as views of the pushed items, each piece where the content has
  // reached, and join() gives the chunk's bytes.
  const Bytes all = Bytes::copy_from(data);
  std::mt19937 rng(1);
  for (int round = 0; round < 3; ++round) {
    auto cutter = *CdcCutter::create(4096, 16384, 65536);
    std::vector<size_t> got;
    size_t consumed = 0;
    auto take = [&](const CdcChunk& c) {
      got.push_back(c.size());
      size_t in_chunk = 0;
      for (const Bytes& piece : c.pieces()) {
        EXPECT_EQ(piece.data(), all.data() + consumed + in_chunk);
        in_chunk += piece.size();
      }
      EXPECT_EQ(in_chunk, c.size());
      const Bytes joined = c.join();
      EXPECT_TRUE(std::equal(joined.begin(), joined.end(), data.begin() + static_cast<ptrdiff_t>(consumed)));
      consumed += c.size();
    };
    for (size_t off = 0; off < data.size();) {
      const size_t n = std::min<size_t>(data.size() - off, round == 0 ? 1 + rng() % 64 : 1 + rng() % 200000);
      cutter.push(all.slice(off, n));
      off += n;
      while (auto c = cutter.next_cut()) take(*c);
    }
    for (auto& c : cutter.finish()) take(c);
    EXPECT_EQ(got, want) << "round " << round;
    EXPECT_EQ(consumed, data.size());
    EXPECT_EQ(cutter.buffered(), 0u);
  }
}

TEST(FastCdc, ShortContentAndCutAtMax) {
  auto cutter = *CdcCutter::create(1024, 4096, 16384);
  auto small = random_bytes(1000, 3);
  cutter.push(Bytes::copy_from(small));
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
    c.push(Bytes::copy_from(d));
    auto chunk = c.next_cut();
    ASSERT_TRUE(chunk);
    EXPECT_EQ(chunk->size(), 4194305u);
    break;
  }
}

}  // namespace chunking_test
}  // namespace zor::vaultmere
