#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/endian.h"
#include "base/hash.h"
#include "base/hex.h"
#include "vopex/channel_id.h"
#include "vopex/error.h"
#include "vopex/manifest.h"
#include "vopex/segment.h"

namespace zor::vopex {
namespace format_test {

TEST(VopexFormat, GenerationNames) {
  EXPECT_EQ(generation_dir_name(1), "v0000000001");
  EXPECT_EQ(generation_dir_name(4294967295u), "v4294967295");
  EXPECT_EQ(parse_generation_dir_name("v0000000001"), 1u);
  EXPECT_EQ(parse_generation_dir_name("v4294967295"), 4294967295u);
  for (const char* bad : {"v0000000000", "v4294967296", "v000000001", "v00000000001", "V0000000001", "v00000000a1", ""})
    EXPECT_FALSE(parse_generation_dir_name(bad)) << bad;
}

TEST(VopexFormat, ManifestBytesAndValidity) {
  auto m = encode_manifest(1);
  const std::vector<uint8_t> head = {0x56, 0x4F, 0x50, 0x4D, 0x01, 0x01, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(std::vector<uint8_t>(m.begin(), m.begin() + 12), head);
  EXPECT_EQ(load_le<uint32_t>(m.data() + 12), static_cast<uint32_t>(xxh3_64(std::span<const uint8_t>(m.data(), 12))));
  EXPECT_EQ(decode_manifest(m), 1u);
  // The checksum bytes as stored, pinned: the low half of the XXH3-64 of the
  // twelve bytes before them, for generations 1 and 5.
  EXPECT_EQ(hex_encode(std::span<const uint8_t>(m).subspan(12)), "c74fa2ee");
  EXPECT_EQ(hex_encode(std::span<const uint8_t>(encode_manifest(5)).subspan(12)), "2fe6a584");

  std::vector<uint8_t> longer(m.begin(), m.end());
  longer.push_back(0xFF);
  EXPECT_EQ(decode_manifest(longer), 1u);
  EXPECT_FALSE(decode_manifest(std::span<const uint8_t>(m.data(), 15)));

  // Each with a correct checksum, yet invalid.
  auto resum = [](std::array<uint8_t, 16> b) {
    store_le<uint32_t>(b.data() + 12, static_cast<uint32_t>(xxh3_64(std::span<const uint8_t>(b.data(), 12))));
    return b;
  };
  auto reserved = m;
  reserved[10] = 1;
  auto version = m;
  version[4] = 2;
  auto zero = m;
  store_le<uint32_t>(zero.data() + 5, 0);
  for (auto b : {reserved, version, zero}) EXPECT_FALSE(decode_manifest(resum(b)));
  auto badsum = m;
  badsum[15] ^= 1;
  EXPECT_FALSE(decode_manifest(badsum));
}

TEST(VopexFormat, IndexRecordLayoutAndChecksum) {
  auto r = encode_index_record(0x0102030405060708ull, 0x11223344, 0x55667788, 0xFFFFFFFF);
  EXPECT_EQ(hex_encode(r), "0807060504030201" "44332211" "88776655" "ffffff0f");
  // The empty payload's checksum: low 28 bits of 0x2D06800538D394C2.
  EXPECT_EQ(payload_checksum({}), 0x08D394C2u);
  auto d = decode_index_record(r);
  EXPECT_EQ(d.seq, 0x0102030405060708ull);
  EXPECT_FALSE(d.is_inline());
}

TEST(VopexFormat, ChannelIdIsKeyedBlake2s) {
  // Independent values: Python's hashlib.blake2s(name, key=b"vopex-channel-id-v1").
  EXPECT_EQ(hex_encode(channel_id("a/b/c")), "d4ff18fc121fff2f15bddb5e3d5ae12c06c5bbdbb2721ad67cf3697749e89ccc");
  EXPECT_EQ(hex_encode(channel_id("")), "7f2db3fc2bdeccba2e5884dbd7f653a6702ccab7a59d7e89d1168e0371a259b9");
  EXPECT_EQ(hex_encode(channel_id("a/b")), "1b4ce5f48f1caf23c2cc303aae47998fd576026129087a7c0fa52b1a2fa1a5f2");
  EXPECT_EQ(hex_encode(channel_id("orders")), "8d59147067e43ad10acbdd563c0bfec68370d46019cb9dcca9fcf8daf506390f");
}

TEST(VopexFormat, ErrorTexts) {
  struct Case {
    VopexError e;
    const char* display;
    const char* debug;
  };
  const Case cases[] = {
      {VopexError::payload_too_large(10, 4), "payload too large: 10 bytes (max 4)", "PayloadTooLarge { size: 10, max: 4 }"},
      {VopexError::segment_offset_overflow(4294967390ull), "segment offset overflow: offset 4294967390 exceeds u32::MAX",
       "SegmentOffsetOverflow { offset: 4294967390 }"},
      {VopexError::seq_out_of_range(5, 10, 20), "sequence 5 is outside the retained range [10, 20)",
       "SeqOutOfRange { seq: 5, lo: 10, hi: 20 }"},
      {VopexError::seq_mismatch(3, 2), "seq guard failed: expected next_seq 3, found 2", "SeqMismatch { expected: 3, actual: 2 }"},
      {VopexError::channel("a\"b"), "channel error: a\"b", "Channel(\"a\\\"b\")"},
      {VopexError::encode("x"), "encode failed: x", "Encode(\"x\")"},
      {VopexError::decode("y"), "decode failed: y", "Decode(\"y\")"},
      {VopexError::unauthorized(), "unauthorized", "Unauthorized"},
      {VopexError::io(kPoisonedText), nullptr, nullptr},
      {VopexError::closed(), "file closed", "Closed"},
      {VopexError::lagged(), "tail subscriber lagged; stream disconnected", "Lagged"},
  };
  for (const auto& c : cases) {
    if (!c.display) {
      EXPECT_EQ(c.e.display(), std::string("io: ") + kPoisonedText);
      continue;
    }
    EXPECT_EQ(c.e.display(), c.display);
    EXPECT_EQ(c.e.debug(), c.debug);
  }
}

TEST(VopexSegment, InlineEntryIgnoresTheSegment) {
  auto seg = HeapSegment::adopt(std::vector<uint8_t>(16, 0xAA));
  HeapEntry e{7, 1, 2, 0};
  const std::vector<uint8_t> want = {1, 0, 0, 0, 2, 0, 0, 0};
  e.checksum_word = payload_checksum(want) | kInlineBit;
  auto ev = seg.event_for(e);
  ASSERT_TRUE(ev);
  EXPECT_EQ(std::vector<uint8_t>(ev->payload.begin(), ev->payload.end()), want);
  EXPECT_TRUE(ev->is_inline());
}

TEST(VopexSegment, EventForRefusesEvictedOutOfBoundsAndDamaged) {
  std::vector<uint8_t> bytes = {'a', 'b', 'c', 'd'};
  auto seg = HeapSegment::adopt(std::vector<uint8_t>(bytes), 10);
  auto sum = [](std::string_view s) { return payload_checksum(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size())); };
  EXPECT_TRUE(seg.event_for(HeapEntry{0, 10, 2, sum("ab")}));
  EXPECT_FALSE(seg.event_for(HeapEntry{0, 9, 2, sum("ab")}));   // below dat_base
  EXPECT_FALSE(seg.event_for(HeapEntry{0, 12, 3, sum("cd")}));  // past the end
  EXPECT_FALSE(seg.event_for(HeapEntry{0, 10, 2, sum("ax")}));  // checksum
}

TEST(VopexSegment, FrozenCopiesOnlyWhileAReaderHolds) {
  auto seg = HeapSegment::adopt({'h', 'i'});
  auto ev = seg.event_for(HeapEntry{0, 0, 2, payload_checksum(std::vector<uint8_t>{'h', 'i'})});
  ASSERT_TRUE(ev);
  const uint8_t* before = ev->payload.data();
  auto& buf = seg.make_mut();
  buf[0] = 'X';  // a copy: the kept event still reads "hi"
  EXPECT_EQ(ev->payload.view(), "hi");
  EXPECT_NE(buf.data(), before);
  ev.reset();
  // No reader now: freezing and thawing again keeps the storage.
  auto ev2 = seg.event_for(HeapEntry{0, 0, 2, payload_checksum(std::vector<uint8_t>{'X', 'i'})});
  ASSERT_TRUE(ev2);
  const uint8_t* frozen = ev2->payload.data();
  ev2.reset();
  EXPECT_EQ(seg.make_mut().data(), frozen);
}

TEST(VopexSegment, EvictPastTheEndStopsAtTheEnd) {
  auto seg = HeapSegment::adopt({1, 2, 3}, 100);
  seg.evict_prefix(101);
  EXPECT_EQ(seg.dat_base(), 101u);
  EXPECT_EQ(seg.len(), 2u);
  seg.evict_prefix(500);
  EXPECT_EQ(seg.dat_base(), 103u);
  EXPECT_EQ(seg.len(), 0u);
}

// A segment made of a copied tail, shared pieces and a copied tail again:
// events, gathered spans, rollback and eviction across the seams.
TEST(VopexSegment, SharedPiecesAndCopiedTailsReadWriteAndEvictAsOneRun) {
  auto bytes_of = [](char c, size_t n) { return Bytes::from_vector(std::vector<uint8_t>(n, static_cast<uint8_t>(c))); };
  HeapSegment seg = HeapSegment::adopt({}, 1000);
  const Bytes small = bytes_of('s', 10), big1 = bytes_of('a', 600), big2 = bytes_of('b', 700);
  // A large slice of a larger buffer pins the rest of it: copied, not kept.
  const Bytes big_slice = bytes_of('c', 4096).slice(0, 600);
  for (const Bytes* p : {&small, &big1, &big2, &big_slice}) seg.push(*p);
  ASSERT_EQ(seg.len(), 10u + 600 + 700 + 600);
  EXPECT_EQ(big1.use_count(), 2);       // kept as handed over
  EXPECT_EQ(big_slice.use_count(), 1);  // copied

  // Expected contents, independently: the concatenation.
  std::vector<uint8_t> all;
  for (const Bytes* p : {&small, &big1, &big2, &big_slice}) all.insert(all.end(), p->begin(), p->end());
  auto gathered = [&](uint64_t from) {
    std::vector<uint8_t> out;
    for (auto s : seg.spans_from(from)) out.insert(out.end(), s.begin(), s.end());
    return out;
  };
  EXPECT_EQ(gathered(0), all);  // clamped up to dat_base
  EXPECT_EQ(gathered(1000 + 300), std::vector<uint8_t>(all.begin() + 300, all.end()));

  auto entry = [&](uint64_t off, uint32_t len) {
    return HeapEntry{0, static_cast<uint32_t>(off), len,
                     payload_checksum(std::span<const uint8_t>(all.data() + (off - 1000), len))};
  };
  for (auto [off, len] : {std::pair<uint64_t, uint32_t>{1000, 10}, {1010, 600}, {1610, 700}, {2310, 600}}) {
    auto ev = seg.event_for(entry(off, len));
    ASSERT_TRUE(ev) << off;
    EXPECT_TRUE(std::equal(ev->payload.begin(), ev->payload.end(), all.begin() + static_cast<ptrdiff_t>(off - 1000)));
  }
  EXPECT_FALSE(seg.event_for(entry(1600, 20)));  // straddles two pieces

  // Rolling back a failed batch of two shared payloads and one copy.
  const uint64_t mark = seg.len();
  seg.push(bytes_of('d', 800));
  seg.push(small);
  seg.truncate(mark);
  EXPECT_EQ(seg.len(), mark);
  EXPECT_EQ(gathered(0), all);

  // Eviction into the middle of the second piece keeps the rest readable.
  seg.evict_prefix(1000 + 900);
  EXPECT_EQ(seg.dat_base(), 1900u);
  EXPECT_EQ(gathered(0), std::vector<uint8_t>(all.begin() + 900, all.end()));
  EXPECT_FALSE(seg.event_for(entry(1610, 700)));
  EXPECT_TRUE(seg.event_for(entry(2310, 600)));
  seg.push(big1);
  EXPECT_EQ(seg.len(), all.size() - 900 + 600);
}

}  // namespace format_test
}  // namespace zor::vopex
