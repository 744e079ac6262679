#include <gtest/gtest.h>

#include "base/hex.h"
#include "vopex/sync.h"

namespace zor::vopex {
namespace sync_codec_test {

ChannelId chan() {
  ChannelId c;
  for (int i = 0; i < 32; ++i) c[i] = static_cast<uint8_t>(0xC0 + i);
  return c;
}
const std::string kChanHex = "c0c1c2c3c4c5c6c7c8c9cacbcccdcecfd0d1d2d3d4d5d6d7d8d9dadbdcdddedf";

std::vector<uint8_t> unhex(const std::string& h) { return *hex_decode(h); }

TEST(SyncCodec, RequestGoldenBytesAndTolerantMode) {
  SyncRequest r;
  r.channel_id = chan();
  r.since_seq = 0x0102030405060708;
  r.max_bytes = 262144;
  r.token = 0xA1A2A3A4A5A6A7A8;
  r.sync_mode = 1;
  const std::string golden = "000e20" + kChanHex + "0807060504030201" "00000400" "a8a7a6a5a4a3a2a1" "01";
  EXPECT_EQ(hex_encode(encode_sync_request(r)), golden);
  auto back = decode_sync_request(unhex(golden));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->since_seq, r.since_seq);
  EXPECT_EQ(back->max_bytes, 262144u);
  EXPECT_EQ(back->token, r.token);
  EXPECT_EQ(back->channel_id, chan());
  EXPECT_EQ(back->sync_mode, 1);

  struct Case {
    std::string hex;
    std::optional<uint8_t> mode;  // nothing = dropped
  } cases[] = {
      {golden.substr(0, 110), 0},                 // 55 bytes: no mode byte
      {golden.substr(0, 110) + "07", 0},          // unknown mode reads as 0
      {golden.substr(0, 110) + "03", 0},
      {golden.substr(0, 110) + "02" "ffff", 2},   // longer is fine
      {golden.substr(0, 108), std::nullopt},      // 54 bytes
      {"000f20" + golden.substr(6), std::nullopt},  // other subprotocol
      {"000e21" + golden.substr(6), std::nullopt},  // other kind
  };
  for (const auto& c : cases) {
    auto d = decode_sync_request(unhex(c.hex));
    ASSERT_EQ(d.has_value(), c.mode.has_value()) << c.hex;
    if (d) {
      EXPECT_EQ(d->sync_mode, *c.mode) << c.hex;
    }
  }
}

TEST(SyncCodec, ResponseGoldenBytesAndDrops) {
  SyncResponse r;
  r.channel_id = chan();
  r.start_seq = 5;
  r.first_retained = 2;
  r.token = 9;
  r.events.push_back({5, Bytes::from_string("hi")});
  r.events.push_back({6, Bytes()});
  const std::string head = "000e21" + kChanHex + "0500000000000000" "0200000000000000" "0900000000000000";
  const std::string golden = head + "02000000" "0500000000000000" "02000000" "6869" "0600000000000000" "00000000";
  auto enc = encode_sync_response(r);
  ASSERT_TRUE(enc);
  EXPECT_EQ(hex_encode(*enc), golden);
  EXPECT_EQ(enc->size(), 63u + 12 + 2 + 12);

  const Bytes wire = Bytes::from_vector(unhex(golden));
  auto back = decode_sync_response(wire);
  ASSERT_TRUE(back);
  ASSERT_EQ(back->events.size(), 2u);
  EXPECT_EQ(back->events[0].seq, 5u);
  EXPECT_EQ(back->events[0].payload.to_string(), "hi");
  EXPECT_EQ(back->events[0].payload.data(), wire.data() + 63 + 12);  // a slice, no copy
  EXPECT_EQ(back->events[1].seq, 6u);
  EXPECT_TRUE(back->events[1].payload.empty());
  EXPECT_EQ(back->start_seq, 5u);
  EXPECT_EQ(back->first_retained, 2u);
  EXPECT_EQ(back->token, 9u);

  struct Case {
    const char* name;
    std::string hex;
    std::optional<size_t> events;
  } cases[] = {
      {"count 0, 63 bytes", head + "00000000", 0},
      {"62 bytes", head + "000000", std::nullopt},
      {"count 1000000, two entries", head + "40420f00" + golden.substr(head.size() + 8), std::nullopt},
      {"payload past the end", head + "01000000" "0500000000000000" "03000000" "6869", std::nullopt},
      {"short tail ignored", golden + "0000", 2},
  };
  for (const auto& c : cases) {
    auto d = decode_sync_response(Bytes::from_vector(unhex(c.hex)));
    ASSERT_EQ(d.has_value(), c.events.has_value()) << c.name;
    if (d) {
      EXPECT_EQ(d->events.size(), *c.events) << c.name;
    }
  }
}

TEST(SyncCodec, NoticeGoldenBytesCutAndDrops) {
  SyncNotice n;
  n.channel_id = chan();
  n.since_seq = 3;
  n.code = 2;
  n.first_retained = 10;
  n.token = 0xFF;
  n.text = "since_seq 3 below first retained event";
  const std::string head = "000e23" + kChanHex + "0300000000000000" "02" "0a00000000000000" "ff00000000000000";
  const std::string golden = head + "2600" + hex_encode(n.text);
  EXPECT_EQ(hex_encode(encode_sync_notice(n)), golden);
  auto back = decode_sync_notice(unhex(golden));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, n);

  // Cut to 65,535 bytes, back to a character boundary.
  n.text = std::string(70000, 'a');
  auto enc = encode_sync_notice(n);
  EXPECT_EQ(enc.size(), 62u + 65535);
  EXPECT_EQ(decode_sync_notice(enc)->text, std::string(65535, 'a'));
  n.text = std::string(65534, 'a') + "\xC3\xA9" + "tail";  // é spans bytes 65534 and 65535
  enc = encode_sync_notice(n);
  EXPECT_EQ(enc.size(), 62u + 65534);
  EXPECT_EQ(decode_sync_notice(enc)->text, std::string(65534, 'a'));

  struct Case {
    const char* name;
    std::string hex;
    bool ok;
  } cases[] = {
      {"empty text, 62 bytes", head + "0000", true},
      {"code 0", "000e23" + kChanHex + "0300000000000000" "00" + head.substr(88) + "0000", false},
      {"code 5", "000e23" + kChanHex + "0300000000000000" "05" + head.substr(88) + "0000", false},
      {"code 4", "000e23" + kChanHex + "0300000000000000" "04" + head.substr(88) + "0000", true},
      {"text short", head + "0500" "6869", false},
      {"text not UTF-8", head + "0200" "c328", false},
      {"61 bytes", head + "00", false},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_sync_notice(unhex(c.hex)).has_value(), c.ok) << c.name;
}

}  // namespace sync_codec_test
}  // namespace zor::vopex
