#include "mesh/dispatch/replication_record.h"

#include <gtest/gtest.h>

#include <vector>

#include "mesh/wire_bytes.h"

namespace zor::mesh {
namespace replication_record_test {

using testing::WireBytes;

constexpr uint64_t kSender = 0x5151;

// 00 0E, the kind, and a channel id of 32 bytes 0xC0..0xDF.
WireBytes head(uint8_t kind) {
  WireBytes b;
  b.u8(0x00).u8(0x0E).u8(kind);
  for (uint8_t i = 0; i < 32; ++i) b.u8(0xC0 + i);
  return b;
}

ReplicationChannelId channel() {
  ReplicationChannelId c;
  for (uint8_t i = 0; i < 32; ++i) c[i] = 0xC0 + i;
  return c;
}

std::optional<ReplicationRefusal> refusal_of(std::span<const uint8_t> b) {
  auto r = decode_replication_record(b, kSender);
  if (r) return std::nullopt;
  return r.error();
}

TEST(ReplicationRecordDecode, Kind20ReadsItsFieldsAndAnOptionalModeByte) {
  const auto base = head(0x20).u64(0xA1).u32(0xB2).u64(0xC3);  // exactly 55 bytes
  ASSERT_EQ(base.size(), 55u);
  const auto r = decode_replication_record(base.span(), kSender);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->sender_node_id, kSender);
  EXPECT_EQ(r->channel_id, channel());
  EXPECT_EQ(r->record_kind(), 0x20);
  EXPECT_EQ(std::get<ReplicationRecord20>(r->body), (ReplicationRecord20{0xA1, 0xB2, 0xC3, 0}));

  const std::pair<uint8_t, uint8_t> modes[] = {{1, 1}, {2, 2}, {7, 0}, {0, 0}, {255, 0}};
  for (auto [byte, mode] : modes) {
    auto with_mode = base;
    with_mode.u8(byte).fill(4, 9);  // bytes after the mode byte are ignored
    const auto m = decode_replication_record(with_mode.span(), kSender);
    ASSERT_TRUE(m);
    EXPECT_EQ(std::get<ReplicationRecord20>(m->body).mode, mode) << int(byte);
  }
  EXPECT_EQ(refusal_of(base.span().first(54)), ReplicationRefusal::truncated);
}

TEST(ReplicationRecordDecode, Kind21NeedsEveryDeclaredEntryInFull) {
  auto with_entries = [](uint32_t declared) { return head(0x21).u64(1).u64(2).u64(3).u32(declared); };
  // Three declared, two held: the whole record is dropped.
  const auto two = with_entries(3).u64(10).u32(2).text("ab").u64(11).u32(0);
  EXPECT_EQ(refusal_of(two.span()), ReplicationRefusal::truncated);
  // The same two with a third whose payload is cut short.
  auto cut = with_entries(3).u64(10).u32(2).text("ab").u64(11).u32(0).u64(12).u32(5).text("abcd");
  EXPECT_EQ(refusal_of(cut.span()), ReplicationRefusal::truncated);

  const auto three = with_entries(3).u64(10).u32(2).text("ab").u64(11).u32(0).u64(12).u32(5).text("abcde").fill(3);
  const auto r = decode_replication_record(three.span(), kSender);
  ASSERT_TRUE(r);
  const auto& rec = std::get<ReplicationRecord21>(r->body);
  EXPECT_EQ(rec.a, 1u);
  EXPECT_EQ(rec.b, 2u);
  EXPECT_EQ(rec.c, 3u);
  ASSERT_EQ(rec.entries.size(), 3u);
  EXPECT_EQ(rec.entries[0].key, 10u);
  EXPECT_EQ(rec.entries[0].payload.view(), "ab");
  EXPECT_TRUE(rec.entries[1].payload.empty());
  EXPECT_EQ(rec.entries[2].payload.view(), "abcde");

  const auto none = decode_replication_record(with_entries(0).span(), kSender);  // exactly 63 bytes
  ASSERT_TRUE(none);
  EXPECT_TRUE(std::get<ReplicationRecord21>(none->body).entries.empty());

  // A hostile count with nothing behind it is refused, not reserved for.
  EXPECT_EQ(refusal_of(with_entries(0xFFFFFFFF).span()), ReplicationRefusal::truncated);
  const auto exact = with_entries(0);
  EXPECT_EQ(refusal_of(exact.span().first(62)), ReplicationRefusal::truncated);
}

TEST(ReplicationRecordDecode, Kind22And23CheckStatusCodeAndText) {
  const auto status = [](uint8_t s) { return head(0x22).u64(5).u8(s).u64(6); };
  const auto ok = decode_replication_record(status(3).span(), kSender);
  ASSERT_TRUE(ok);
  EXPECT_EQ(std::get<ReplicationRecord22>(ok->body), (ReplicationRecord22{5, 3, 6}));
  EXPECT_EQ(refusal_of(status(4).span()), ReplicationRefusal::bad_status);
  const auto zero = status(0);
  EXPECT_EQ(refusal_of(zero.span().first(51)), ReplicationRefusal::truncated);

  const auto coded = [](uint8_t code, uint16_t t, std::string_view text) {
    return head(0x23).u64(8).u8(code).fill(16, 0x77).u16(t).text(text);
  };
  const auto good = decode_replication_record(coded(4, 5, "héllo").span(), kSender);
  ASSERT_TRUE(good) << "5 bytes of valid text";
  ReplicationRecord23 want;
  want.a = 8;
  want.code = 4;
  want.opaque.fill(0x77);
  want.text = "h\xC3\xA9ll";  // T = 5 bytes; the sixth is ignored
  EXPECT_EQ(std::get<ReplicationRecord23>(good->body), want);
  EXPECT_EQ(refusal_of(coded(0, 0, "").span()), ReplicationRefusal::bad_code);
  EXPECT_EQ(refusal_of(coded(5, 0, "").span()), ReplicationRefusal::bad_code);
  EXPECT_EQ(refusal_of(coded(1, 4, "abc").span()), ReplicationRefusal::truncated);
  EXPECT_EQ(refusal_of(coded(1, 2, "a\x80").span()), ReplicationRefusal::text_not_utf8);
  EXPECT_TRUE(decode_replication_record(coded(1, 0, "").span(), kSender));  // exactly 62 bytes
}

TEST(ReplicationRecordDecode, ForeignCodesKindsAndShortEventsAreRefused) {
  EXPECT_EQ(refusal_of(std::vector<uint8_t>{}), ReplicationRefusal::too_short);
  EXPECT_EQ(refusal_of(std::vector<uint8_t>{0x00, 0x0E}), ReplicationRefusal::too_short);
  EXPECT_EQ(refusal_of(head(0x24).fill(40).span()), ReplicationRefusal::unknown_kind);
  EXPECT_EQ(refusal_of(head(0x1F).fill(40).span()), ReplicationRefusal::unknown_kind);
  auto foreign = head(0x20).fill(20);
  foreign.v[0] = 0x01;  // 01 0E 20
  EXPECT_EQ(refusal_of(foreign.span()), ReplicationRefusal::wrong_code);
  EXPECT_EQ(refusal_of(std::vector<uint8_t>{0x00, 0x0E, 0x20}), ReplicationRefusal::truncated);
}

TEST(ReplicationRecordDecode, EncodedRecordsOfEveryKindDecodeBack) {
  std::vector<ReplicationRecord> records;
  records.push_back({kSender, channel(), ReplicationRecord20{1, 2, 3, 0}});
  records.push_back({kSender, channel(), ReplicationRecord20{1, 2, 3, 2}});
  records.push_back({kSender, channel(),
                     ReplicationRecord21{4, 5, 6, {{7, Bytes::copy_from(std::string_view("payload"))}, {8, Bytes()}}}});
  records.push_back({kSender, channel(), ReplicationRecord22{9, 0, 10}});
  ReplicationRecord23 r23{11, 2, {}, "why"};
  r23.opaque[15] = 0xEE;
  records.push_back({kSender, channel(), r23});
  for (const auto& rec : records) {
    const auto bytes = encode_replication_record(rec);
    EXPECT_EQ(bytes[0], 0x00);
    EXPECT_EQ(bytes[1], 0x0E);
    const auto back = decode_replication_record(bytes.span(), kSender);
    ASSERT_TRUE(back) << int(rec.record_kind());
    EXPECT_EQ(*back, rec);
  }
  // The 0x20 golden: 55 bytes without a mode, 56 with one.
  EXPECT_EQ(encode_replication_record(records[0]).size(), 55u);
  const auto with_mode = encode_replication_record(records[1]);
  EXPECT_EQ(std::vector<uint8_t>(with_mode.begin(), with_mode.end()), head(0x20).u64(1).u32(2).u64(3).u8(2).v);
}

TEST(ReplicationRecordDecode, ArbitraryBytesNeverCrashTheDecoder) {
  testing::XorShift rng{0xA0761D6478BD642F};
  for (int i = 0; i < 20000; ++i) {
    std::vector<uint8_t> b = rng.bytes(200, 3, 8);
    if (b.size() >= 3) {
      b[0] = 0x00;
      b[1] = 0x0E;
      b[2] = static_cast<uint8_t>(0x20 + rng.next() % 4);
    }
    auto r = decode_replication_record(b, kSender);
    if (r) {
      const auto again = encode_replication_record(*r);
      ASSERT_LE(again.size(), b.size());
    }
  }
}

}  // namespace replication_record_test
}  // namespace zor::mesh
