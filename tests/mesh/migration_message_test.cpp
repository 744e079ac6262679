#include "mesh/dispatch/migration_message.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mesh/wire_bytes.h"

namespace zor::mesh {
namespace migration_message_test {

using testing::WireBytes;

std::vector<uint8_t> vec(const Bytes& b) { return {b.begin(), b.end()}; }

std::string refusal(std::span<const uint8_t> bytes) {
  auto r = MigrationMessage::decode(bytes);
  if (r) return "<decoded>";
  const auto* text = r.error().state_failed_text();
  return text ? *text : "<not StateFailed>";
}

constexpr uint64_t kOrigin = 0x1122334455667788;

TEST(MigrationMessageCodec, EncoderWritesTheGoldenLayouts) {
  struct Case {
    const char* name;
    MigrationMessage msg;
    std::vector<uint8_t> bytes;
  };
  const CausalLink link{1, 2, 3, 4};
  const std::vector<Case> cases = {
      {"TakeSnapshot", {TakeSnapshot{kOrigin, 0xAABB}}, WireBytes{}.u8(0).u64(kOrigin).u64(0xAABB).v},
      {"SnapshotReady",
       {SnapshotReady{kOrigin, 77, 1, 3, Bytes::copy_from(std::string_view("abc"))}},
       WireBytes{}.u8(1).u64(kOrigin).u64(77).u32(1).u32(3).u32(3).text("abc").v},
      {"RestoreComplete", {RestoreComplete{kOrigin, 9}}, WireBytes{}.u8(2).u64(kOrigin).u64(9).v},
      {"ReplayComplete",
       {ReplayComplete{kOrigin, 10, link}},
       WireBytes{}.u8(3).u64(kOrigin).u64(10).u64(1).u64(2).u64(3).u64(4).v},
      {"CutoverNotify", {CutoverNotify{kOrigin, 5}}, WireBytes{}.u8(4).u64(kOrigin).u64(5).v},
      {"CleanupComplete", {CleanupComplete{kOrigin}}, WireBytes{}.u8(5).u64(kOrigin).v},
      {"MigrationFailed ComputeNotSupported",
       {MigrationFailed{kOrigin, {MigrationFailureReason::Code::ComputeNotSupported, "", 0}}},
       WireBytes{}.u8(6).u64(kOrigin).u16(2).v},
      {"MigrationFailed StateFailed empty text",  // 13 bytes: header, then 00 00
       {MigrationFailed{kOrigin, {MigrationFailureReason::Code::StateFailed, "", 0}}},
       WireBytes{}.u8(6).u64(kOrigin).u16(3).u16(0).v},
      {"MigrationFailed IdentityTransportFailed",
       {MigrationFailed{kOrigin, {MigrationFailureReason::Code::IdentityTransportFailed, "no key", 0}}},
       WireBytes{}.u8(6).u64(kOrigin).u16(5).u16(6).text("no key").v},
      {"MigrationFailed NotReadyTimeout",
       {MigrationFailed{kOrigin, {MigrationFailureReason::Code::NotReadyTimeout, "", 4}}},
       WireBytes{}.u8(6).u64(kOrigin).u16(6).u8(4).v},
      {"BufferedEvents",
       {BufferedEvents{kOrigin,
                       {CausalEvent{link, Bytes(), 100}, CausalEvent{link, Bytes::copy_from(std::string_view("xy")), 200}}}},
       WireBytes{}
           .u8(7).u64(kOrigin).u32(2)
           .u64(1).u64(2).u64(3).u64(4).u32(0).u64(100)
           .u64(1).u64(2).u64(3).u64(4).u32(2).text("xy").u64(200)
           .v},
      {"ActivateTarget", {ActivateTarget{kOrigin}}, WireBytes{}.u8(8).u64(kOrigin).v},
      {"ActivateAck", {ActivateAck{kOrigin, 12}}, WireBytes{}.u8(9).u64(kOrigin).u64(12).v},
  };
  for (const auto& c : cases) {
    const auto encoded = c.msg.encode();
    ASSERT_TRUE(encoded) << c.name;
    EXPECT_EQ(vec(*encoded), c.bytes) << c.name;
    const auto decoded = MigrationMessage::decode(c.bytes);
    ASSERT_TRUE(decoded) << c.name << ": " << decoded.error().display();
    EXPECT_EQ(*decoded, c.msg) << c.name;
    EXPECT_EQ(decoded->daemon_origin(), kOrigin) << c.name;
  }
}

TEST(MigrationMessageCodec, BytesAfterTheLastFieldAreIgnored) {
  const auto cleanup = WireBytes{}.u8(5).u64(kOrigin).fill(3, 0xEE);
  EXPECT_EQ(MigrationMessage::decode(cleanup.span()), (MigrationMessage{CleanupComplete{kOrigin}}));
  const auto failed = WireBytes{}.u8(6).u64(kOrigin).u16(6).u8(9).fill(5, 0xEE);
  const auto got = MigrationMessage::decode(failed.span());
  ASSERT_TRUE(got);
  EXPECT_EQ(std::get<MigrationFailed>(got->v).reason.attempts, 9);
}

TEST(MigrationMessageCodec, EveryVariantShortOfItsFixedPartGivesItsTruncationText) {
  struct Case {
    uint8_t type;
    size_t min_len;
    const char* text;
  };
  const Case cases[] = {
      {0, 17, "truncated TakeSnapshot"},      {1, 29, "truncated SnapshotReady"},
      {2, 17, "truncated RestoreComplete"},   {3, 49, "truncated ReplayComplete"},
      {4, 17, "truncated CutoverNotify"},     {5, 9, "truncated CleanupComplete"},
      {6, 11, "truncated MigrationFailed header"}, {7, 13, "truncated BufferedEvents"},
      {8, 9, "truncated ActivateTarget"},     {9, 17, "truncated ActivateAck"},
  };
  for (const auto& c : cases) {
    for (size_t len = 1; len < c.min_len; ++len) {
      auto bytes = WireBytes{}.u8(c.type).fill(len - 1).v;
      EXPECT_EQ(refusal(bytes), c.text) << int(c.type) << " at " << len;
    }
    // At exactly the minimum only the variant's own checks remain; a zeroed
    // SnapshotReady fails its chunk count, every other variant decodes.
    auto bytes = WireBytes{}.u8(c.type).fill(c.min_len - 1).v;
    if (c.type == 1) {
      EXPECT_EQ(refusal(bytes), "SnapshotReady: total_chunks must be >= 1");
    } else {
      EXPECT_EQ(refusal(bytes), "<decoded>") << int(c.type);
    }
  }
}

WireBytes snapshot_ready(uint32_t index, uint32_t total, uint32_t len, size_t present) {
  return WireBytes{}.u8(1).u64(kOrigin).u64(5).u32(index).u32(total).u32(len).fill(present, 0x5A);
}

WireBytes failed_with(uint16_t code) { return WireBytes{}.u8(6).u64(kOrigin).u16(code); }

WireBytes buffered(uint32_t count) { return WireBytes{}.u8(7).u64(kOrigin).u32(count); }

TEST(MigrationMessageCodec, EveryRefusalTextInItsOrder) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"empty", {}, "empty message"},
      {"type 10", {10}, "unknown message type: 10"},
      {"type 255", WireBytes{}.u8(255).fill(40).v, "unknown message type: 255"},
      // SnapshotReady, in checking order.
      {"no chunks, index out of range too", snapshot_ready(5, 0, 8000, 0).v, "SnapshotReady: total_chunks must be >= 1"},
      {"700001 chunks", snapshot_ready(0, 700001, 0, 0).v,
       "SnapshotReady: total_chunks 700001 exceeds MAX_TOTAL_CHUNKS (700000)"},
      {"index at total", snapshot_ready(3, 3, 0, 0).v, "SnapshotReady: chunk_index 3 out of range for total_chunks 3"},
      {"index above total", snapshot_ready(9, 3, 8000, 0).v,
       "SnapshotReady: chunk_index 9 out of range for total_chunks 3"},
      {"7001-byte chunk present", snapshot_ready(0, 1, 7001, 7001).v,
       "SnapshotReady: chunk len 7001 exceeds MAX_SNAPSHOT_CHUNK_SIZE (7000)"},
      {"chunk cut short", snapshot_ready(0, 1, 10, 9).v, "truncated snapshot payload"},
      {"huge chunk length", snapshot_ready(0, 1, 0xFFFFFFFF, 0).v,
       "SnapshotReady: chunk len 4294967295 exceeds MAX_SNAPSHOT_CHUNK_SIZE (7000)"},
      // MigrationFailed.
      {"reason 7", failed_with(7).v, "unknown MigrationFailureReason code 7"},
      {"reason 65535", failed_with(65535).u16(0).v, "unknown MigrationFailureReason code 65535"},
      {"attempts missing", failed_with(6).v, "truncated NotReadyTimeout attempts field"},
      {"state text no prefix", failed_with(3).u8(1).v, "truncated StateFailed message length prefix"},
      {"identity text no prefix", failed_with(5).v, "truncated IdentityTransportFailed message length prefix"},
      {"state text body short", failed_with(3).u16(5).text("abcd").v, "truncated StateFailed message body"},
      {"identity text body short", failed_with(5).u16(1).v, "truncated IdentityTransportFailed message body"},
      {"identity text bad byte", failed_with(5).u16(3).text("a\xFF" "b").v,
       "IdentityTransportFailed message is not valid UTF-8: invalid utf-8 sequence of 1 bytes from index 1"},
      {"state text cut sequence", failed_with(3).u16(4).text("ab\xE2\x82").v,
       "StateFailed message is not valid UTF-8: incomplete utf-8 byte sequence from index 2"},
      {"state text broken sequence", failed_with(3).u16(4).text("\xE2\x82" "ab").v,
       "StateFailed message is not valid UTF-8: invalid utf-8 sequence of 2 bytes from index 0"},
      // BufferedEvents.
      {"count beyond bytes", buffered(2).fill(44).v,
       "BufferedEvents: count 2 exceeds bound (remaining=44, min_event_size=44, max_possible=1, hard_cap=1000000)"},
      {"count u32 max with nothing", buffered(0xFFFFFFFF).v,
       "BufferedEvents: count 4294967295 exceeds bound (remaining=0, min_event_size=44, max_possible=0, "
       "hard_cap=1000000)"},
      {"event head cut short",  // the first event's 60-byte payload leaves 28 bytes for the second
       buffered(2).fill(32).u32(60).fill(60).u64(1).fill(28).v, "truncated buffered event"},
      {"payload over the cap", buffered(1).fill(32).u32(7001).fill(7009).v,
       "buffered event payload 7001 exceeds per-event cap 7000"},
      {"payload cut short", buffered(1).fill(32).u32(1).fill(8).v, "truncated event payload"},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal(c.bytes), c.text) << c.name;
}

TEST(MigrationMessageCodec, LimitsAreInclusive) {
  EXPECT_EQ(refusal(snapshot_ready(699999, 700000, 0, 0).v), "<decoded>");
  const auto full = MigrationMessage::decode(snapshot_ready(0, 1, 7000, 7000).span());
  ASSERT_TRUE(full);
  EXPECT_EQ(std::get<SnapshotReady>(full->v).snapshot_bytes.size(), 7000u);

  const auto one_empty = MigrationMessage::decode(buffered(1).fill(32).u32(0).u64(7).span());  // 57 bytes
  ASSERT_TRUE(one_empty);
  ASSERT_EQ(std::get<BufferedEvents>(one_empty->v).events.size(), 1u);
  EXPECT_EQ(std::get<BufferedEvents>(one_empty->v).events[0].received_at, 7u);

  const auto none = MigrationMessage::decode(buffered(0).span());  // 13 bytes: the replay trigger
  ASSERT_TRUE(none);
  EXPECT_TRUE(std::get<BufferedEvents>(none->v).events.empty());

  const auto capped = MigrationMessage::decode(buffered(1).fill(32).u32(7000).fill(7000).u64(1).span());
  ASSERT_TRUE(capped);
}

TEST(MigrationMessageCodec, TheHardCapHoldsEvenWhenTheBytesWouldAllowMore) {
  auto bytes = buffered(1000001).fill(44 * 1000001).v;
  EXPECT_EQ(refusal(bytes),
            "BufferedEvents: count 1000001 exceeds bound (remaining=44000044, min_event_size=44, "
            "max_possible=1000001, hard_cap=1000000)");
}

TEST(MigrationMessageCodec, EncodingRefusesAReasonTextBeyondU16) {
  MigrationMessage m{MigrationFailed{kOrigin, {MigrationFailureReason::Code::StateFailed, std::string(65536, 'x'), 0}}};
  const auto r = m.encode();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "state operation failed: failure reason message length 65536 exceeds u16::MAX");
  m = MigrationMessage{MigrationFailed{kOrigin, {MigrationFailureReason::Code::StateFailed, std::string(65535, 'x'), 0}}};
  const auto ok = m.encode();
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->size(), 13u + 65535u);
  EXPECT_EQ(MigrationMessage::decode(ok->span()), m);
}

TEST(MigrationMessageCodec, ErrorAndReasonTexts) {
  using E = MigrationError;
  const std::pair<MigrationError, std::string> errors[] = {
      {E{E::DaemonNotFound{0xABC}}, "daemon 0xabc not found"},
      {E{E::TargetUnavailable{0}}, "target node 0x0 unavailable"},
      {E{E::NoTargetAvailable{}}, "no candidate node satisfies the daemon's capability requirements"},
      {E::state_failed("timeout"), "state operation failed: timeout"},
      {E{E::AlreadyMigrating{0xFFFFFFFFFFFFFFFF}}, "daemon 0xffffffffffffffff already migrating"},
      {E{E::WrongPhase{MigrationPhase::Transfer, MigrationPhase::Cutover}},
       "wrong migration phase: expected Transfer, got Cutover"},
      {E{E::SnapshotTooLarge{30064771065001, 30064771065000}},
       "snapshot too large: 30064771065001 bytes exceeds max 30064771065000 bytes"},
      {E{E::BufferFull{10, 2048}}, "migration buffer full: 10 events / 2048 bytes"},
      {E{E::WrongPeer{0x10, 0x20, 0x30}}, "migration 0x10: peer 0x20 not the recorded principal 0x30"},
  };
  for (uint8_t tag = 0; tag < std::size(errors); ++tag) {
    EXPECT_EQ(errors[tag].first.tag(), tag);
    EXPECT_EQ(errors[tag].first.display(), errors[tag].second);
  }
  using C = MigrationFailureReason::Code;
  const std::pair<MigrationFailureReason, std::string> reasons[] = {
      {{C::NotReady, "", 0}, "target runtime not ready yet"},
      {{C::FactoryNotFound, "", 0}, "no factory registered on target for this daemon"},
      {{C::ComputeNotSupported, "", 0}, "target does not run a compute runtime"},
      {{C::StateFailed, "disk full", 0}, "state failed: disk full"},
      {{C::AlreadyMigrating, "", 0}, "daemon is already migrating"},
      {{C::IdentityTransportFailed, "no key", 0}, "identity envelope transport failed: no key"},
      {{C::NotReadyTimeout, "", 5}, "source gave up after 5 NotReady retries"},
  };
  for (const auto& [reason, text] : reasons) EXPECT_EQ(reason.display(), text);
}

TEST(MigrationMessageCodec, ArbitraryBytesNeverCrashTheDecoder) {
  testing::XorShift rng{0xD1B54A32D192ED03};
  for (int i = 0; i < 20000; ++i) {
    std::vector<uint8_t> b = rng.bytes(400, 3, 16);
    if (!b.empty()) b[0] = static_cast<uint8_t>(rng.next() % 11);
    auto r = MigrationMessage::decode(b);
    if (r) {
      // What decodes encodes back to a prefix of the input.
      const auto again = r->encode();
      ASSERT_TRUE(again);
      ASSERT_LE(again->size(), b.size());
      ASSERT_TRUE(std::equal(again->begin(), again->end(), b.begin()));
    } else {
      ASSERT_NE(r.error().state_failed_text(), nullptr);
    }
  }
}

}  // namespace migration_message_test
}  // namespace zor::mesh
