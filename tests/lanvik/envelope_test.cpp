// The event header, its checksums, write tokens and the error texts.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "base/endian.h"
#include "lanvik/codec_text.h"
#include "lanvik/error.h"
#include "lanvik/event_meta.h"
#include "lanvik/write_token.h"

namespace zor::lanvik {
namespace envelope_test {

std::vector<uint8_t> event(uint8_t kind, uint64_t origin, uint64_t seq, std::vector<uint8_t> body) {
  std::vector<uint8_t> p;
  begin_event(p, kind, origin, seq);
  p.insert(p.end(), body.begin(), body.end());
  seal_event(p);
  return p;
}

TEST(LanvikEnvelope, HeaderLayoutAndV2ChecksumAreTheOneShotHashOfTheZeroedImage) {
  auto p = event(3, 0x1122334455667788ull, 9, {0xAA, 0xBB});
  ASSERT_EQ(p.size(), 26u);
  const uint8_t head[] = {3, 0, 0, 0, 0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11, 9, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(0, std::memcmp(p.data(), head, sizeof head));
  // Low 32 bits of XXH3-64 (seed 0) over the image with the checksum zeroed,
  // stored little-endian: `tests/support/xxh3_reference.py --hex
  // 030000008877665544332211090000000000000000000000aabb` gives
  // 31533c6027d7dec3.
  const uint8_t sum[] = {0xC3, 0xDE, 0xD7, 0x27};
  EXPECT_EQ(0, std::memcmp(p.data() + 20, sum, sizeof sum));
  auto m = check_event("tasks", 0, p);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->kind, 3);
  EXPECT_EQ(m->origin_hash, 0x1122334455667788ull);
  EXPECT_EQ(m->seq, 9u);
}

TEST(LanvikEnvelope, EmptyBodyV1IsThePublishedValueAndAccepted) {
  EXPECT_EQ(checksum_v1({}), 0x38D394C2u);
  std::vector<uint8_t> p(24, 0);
  p[0] = 7;
  const uint32_t v1 = 0x38D394C2u;
  std::memcpy(p.data() + 20, &v1, 4);
  EXPECT_TRUE(check_event("memories", 4, p));
}

TEST(LanvikEnvelope, ReservedIsOutsideTheChecksumEveryOtherByteInside) {
  const auto good = event(1, 5, 6, {1, 2, 3});
  struct Case {
    size_t offset;
    bool accepted;
  } cases[] = {{2, true}, {3, true}, {0, false}, {1, false}, {4, false}, {12, false}, {24, false}, {26, false}};
  for (const Case& c : cases) {
    auto p = good;
    p[c.offset] ^= 0x40;
    EXPECT_EQ(static_cast<bool>(check_event("tasks", 0, p)), c.accepted) << "offset " << c.offset;
  }
}

TEST(LanvikEnvelope, FailureTextsNameTheStoreAndTheValues) {
  std::vector<uint8_t> short_payload(23, 0);
  EXPECT_EQ(check_event("memories", 0, short_payload).error().display(),
            "vopex: decode failed: memories payload too short: 23 bytes (need >= 24)");
  auto p = event(1, 5, 6, {1, 2, 3});
  // xxh3_reference.py --hex 010000000500000000000000060000000000000000000000010203
  const uint32_t v2 = 0xCBE0F46Au;
  ASSERT_EQ(load_le<uint32_t>(p.data() + 20), v2);
  p[20] = 0;
  p[21] = 0;
  p[22] = 0;
  p[23] = 0;
  char want[200];
  std::snprintf(want, sizeof want,
                "vopex: decode failed: workflow fold: EventMeta checksum mismatch at seq 17 (got 0x00000000, v2 "
                "expected 0x%08x)",
                v2);
  EXPECT_EQ(check_event("workflow", 17, p).error().display(), want);
}

TEST(LanvikEnvelope, CodecMessagesComeFromOneTable) {
  using K = CompactError::Kind;
  EXPECT_EQ(codec_message(CompactError::of(K::UnexpectedEnd)), "Hit the end of buffer, expected more data");
  EXPECT_EQ(codec_message(CompactError::of(K::InvalidBool, 2)), "Found a bool that wasn't 0 or 1");
  EXPECT_EQ(codec_message(CompactError::of(K::InvalidOptionTag, 2)), "Found an Option discriminant that wasn't 0 or 1");
  EXPECT_EQ(codec_message(CompactError::of(K::InvalidUtf8)), "Tried to parse invalid utf-8");
}

TEST(LanvikWriteToken, TextFormRoundTripsAndParseFailuresAreExact) {
  EXPECT_EQ((WriteToken{0xAB, 7}.to_string()), "00000000000000ab:7");
  EXPECT_EQ((WriteToken{0xAB, 7}.debug()), "WriteToken(origin_hash=0xab, seq=7)");
  EXPECT_EQ((WriteToken{0, 0}.to_string()), "0000000000000000:0");
  EXPECT_EQ(*WriteToken::from_string("0000000000000000:0"), (WriteToken{0, 0}));
  EXPECT_EQ(*WriteToken::from_string("00000000000000ab:7"), (WriteToken{0xAB, 7}));
  EXPECT_EQ(*WriteToken::from_string("00000000000000ab:+18446744073709551615"), (WriteToken{0xAB, UINT64_MAX}));
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"ab:7", "origin must be 16 lowercase hex chars"},
      {"00000000000000AB:7", "origin must be 16 lowercase hex chars"},
      {"00000000000000ab:", "seq must be a decimal u64"},
      {"00000000000000ab:-1", "seq must be a decimal u64"},
      {"00000000000000ab:+", "seq must be a decimal u64"},
      {"00000000000000ab:1:2", "seq must be a decimal u64"},
      {"00000000000000ab:18446744073709551616", "seq must be a decimal u64"},
      {"00000000000000ab", "expected `<origin_hex>:<seq>`"},
  };
  for (const Case& c : cases) {
    auto r = WriteToken::from_string(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_STREQ(r.error().display(), c.error) << c.text;
  }
}

TEST(LanvikErrors, DisplayTexts) {
  TokenWaitError wrong{TokenWaitError::Kind::WrongOrigin, 0xAB, 0xCD, {}};
  EXPECT_EQ(wrong.display(), "token origin 00000000000000ab != adapter origin 00000000000000cd");
  EXPECT_EQ((TokenWaitError{TokenWaitError::Kind::FoldEnded, 0, 0, {}}.display()),
            "fold task stopped before applying any event");
  EXPECT_EQ((TokenWaitError{TokenWaitError::Kind::FoldEnded, 0, 0, 41}.display()),
            "fold task stopped before reaching token seq (applied through 41)");
  EXPECT_EQ(LanvikError::fold_stopped_before(9, std::nullopt).display(), "fold stopped before seq 9; folded through None");
  EXPECT_EQ(LanvikError::fold_stopped_before(9, 4).display(), "fold stopped before seq 9; folded through Some(4)");
  EXPECT_EQ(LanvikError::start_requires_snapshot("FromSeq").display(),
            "StartPosition::FromSeq requires open_from_snapshot, not open");
  EXPECT_EQ(LanvikError::fold_stopped(3).display(), "fold stopped at seq 3");
}

}  // namespace envelope_test
}  // namespace zor::lanvik
