#include <gtest/gtest.h>

#include "wire/framing.h"
#include "wire/header.h"
#include "test_util.h"

namespace zor::wire {
namespace header_test {

using namespace zor::wire::testing;

ZorHeader distinct_header() {
  ZorHeader h;
  h.flags = 0x21;
  h.unsealed_byte = 0xAA;
  h.ext_byte = 0x07;
  h.subprotocol = 0x0102;
  h.channel_hint = 0xBEEF;
  h.nonce_prefix = 0x11223344;
  h.nonce_counter = 0x0102030405060708;
  h.session_id = 0x1112131415161718;
  h.stream_id = 0x2122232425262728;
  h.sequence = 0x3132333435363738;
  h.aux_id = 0x4142434445464748;
  h.ext_word_a = 0x5152;
  h.ext_word_b = 0x6162;
  h.payload_len = 0x0708;
  h.event_count = 0x0009;
  return h;
}

constexpr std::string_view kDistinctHeaderHex =
    "4f5a0121" "0000aa07" "0201efbe" "44332211" "0807060504030201" "1817161514131211" "2827262524232221"
    "3837363534333231" "4847464544434241" "00000000" "5251" "6261" "0807" "0900";

TEST(ZorHeader, GoldenLayoutLittleEndian) {
  std::array<uint8_t, HEADER_LEN> raw{};
  distinct_header().encode(raw);
  EXPECT_EQ(hex_encode(raw), kDistinctHeaderHex);
  EXPECT_EQ(ZorHeader::decode(raw), distinct_header());
}

TEST(ZorHeader, AssociatedDataSkipsTheNonceAndZeroesByteSix) {
  // Bytes 0..11 with byte 6 zeroed, then bytes 24..67.
  EXPECT_EQ(hex_encode(distinct_header().associated_data()),
            "4f5a0121" "00000007" "0201efbe" "1817161514131211" "2827262524232221" "3837363534333231"
            "4847464544434241" "00000000" "5251" "6261" "0807" "0900");
  EXPECT_EQ(hex_encode(packet_nonce(0x11223344, 0x0102030405060708)), "443322110807060504030201");
  EXPECT_EQ(nonce_prefix_for(0x1112131415161718), 0x11121314u ^ 0x15161718u);
}

Bytes datagram_with(const ZorHeader& h, size_t extra) {
  std::vector<uint8_t> d(HEADER_LEN + extra, 0xCC);
  h.encode(std::span<uint8_t, HEADER_LEN>(d.data(), HEADER_LEN));
  return Bytes::from_vector(std::move(d));
}

TEST(ZorHeader, ParseAcceptsOnlyThisFormat) {
  ZorHeader ok;
  ok.payload_len = 8108;
  ok.event_count = 2027;
  auto parsed = ZorHeader::parse(datagram_with(ok, 5));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->header, ok);
  EXPECT_EQ(parsed->payload.size(), 5u);
  EXPECT_EQ(parsed->payload.use_count(), 1) << "the payload is the datagram's only holder after parse";
  auto bare = ZorHeader::parse(datagram_with(ZorHeader{}, 0));
  ASSERT_TRUE(bare);
  EXPECT_TRUE(bare->payload.empty());

  struct Case {
    const char* what;
    ZorHeader h;
    size_t len;
  } cases[] = {
      {"67 bytes", ZorHeader{}, HEADER_LEN - 1},
      {"bad magic", [] { ZorHeader h; h.magic = 0x4F5A; return h; }(), HEADER_LEN},
      {"version 2", [] { ZorHeader h; h.version = 2; return h; }(), HEADER_LEN},
      {"payload_len 8109", [] { ZorHeader h; h.payload_len = 8109; return h; }(), HEADER_LEN},
      {"event_count 2028", [] { ZorHeader h; h.event_count = 2028; return h; }(), HEADER_LEN},
  };
  for (const auto& c : cases) {
    Bytes d = datagram_with(c.h, 0).slice(0, c.len);
    EXPECT_FALSE(ZorHeader::parse(d)) << c.what;
  }
}

TEST(Framing, WriteThenReadRoundTrips) {
  const std::vector<Bytes> events = {bytes("alpha"), Bytes{}, bytes("c")};
  std::vector<uint8_t> buf(framed_len(events));
  ASSERT_EQ(buf.size(), 4 + 5 + 4 + 4 + 1u);
  write_frames(events, buf.data());
  EXPECT_EQ(hex_encode(buf), "05000000616c706861" "00000000" "0100000063");
  auto back = read_events(Bytes::from_vector(std::move(buf)), 3);
  EXPECT_EQ(back, events);
}

TEST(Framing, ReadEventsNeverFails) {
  struct Case {
    const char* what;
    std::string_view plaintext_hex;
    size_t count;
    std::vector<std::string> expect;
  } cases[] = {
      {"second frame claims too much", "0100000061" "05000000626263", 2, {"a"}},
      {"three frames, count 2", "0100000061" "0100000062" "0100000063", 2, {"a", "b"}},
      {"zero-length frame", "00000000", 1, {""}},
      {"trailing bytes ignored", "0100000061" "0102", 5, {"a"}},
      {"empty plaintext", "", 3, {}},
  };
  for (const auto& c : cases) {
    const Bytes plain = Bytes::from_vector(unhex(c.plaintext_hex));
    auto events = read_events(plain, c.count);
    std::vector<std::string> got;
    for (const auto& e : events) got.push_back(e.to_string());
    EXPECT_EQ(got, c.expect) << c.what;
    // The same events as positions in the payload.
    std::vector<std::string> at;
    for (const EventSpan& s : event_spans(plain.span(), c.count)) at.push_back(plain.slice(s.offset, s.len).to_string());
    EXPECT_EQ(at, c.expect) << c.what;
  }
}

TEST(Framing, EventsShareThePlaintext) {
  const Bytes plain = Bytes::from_vector(unhex("0300000061626300000000"));
  auto events = read_events(plain, 2);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].data(), plain.data() + 4);
  EXPECT_TRUE(events[1].empty());
}

}  // namespace header_test
}  // namespace zor::wire
