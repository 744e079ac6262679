#include <gtest/gtest.h>

#include <vector>

#include "base/socket_addr.h"
#include "mesh/streams/control_messages.h"
#include "mesh/streams/control_stats.h"
#include "mesh/streams/route_plan.h"
#include "mesh/wire_bytes.h"

namespace zor::mesh::streams {
namespace stream_control_test {

using testing::WireBytes;

std::vector<uint8_t> vec(const Bytes& b) { return {b.begin(), b.end()}; }

TEST(StreamControlLayout, EncodersWriteTheGoldenEvents) {
  // ACK: stream 0x0102030405060708, 1,000,000 bytes received, next expected 42.
  const std::vector<uint8_t> ack = {
      0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01,  // stream id
      0x40, 0x42, 0x0F, 0x00, 0x00, 0x00, 0x00, 0x00,  // received bytes
      0x2A, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // cumulative ack
  };
  EXPECT_EQ(vec(encode_ack_event({0x0102030405060708, 1000000, 42})), ack);

  // NACK: base 10, sequences 11, 13 and 14 missing (mask 0b1101).
  const std::vector<uint8_t> nack = {
      7, 0, 0, 0, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0, 0, 0, 0x0D, 0, 0, 0, 0, 0, 0, 0,
  };
  EXPECT_EQ(vec(encode_nack_event({7, 10, 0b1101})), nack);

  const std::vector<uint8_t> reset = {0xFF, 0xEE, 0xDD, 0xCC, 0xBB, 0xAA, 0x99, 0x88};
  EXPECT_EQ(vec(encode_reset_event({0x8899AABBCCDDEEFF})), reset);

  // ACK_RANGES: stream 3, next expected 10, ranges [15,17) then [12,13).
  const auto ranges_bytes = WireBytes{}.u64(3).u64(10).u64(15).u64(17).u64(12).u64(13).v;
  const AckRange ranges[] = {{15, 17}, {12, 13}};
  const auto encoded = encode_ack_ranges_event(3, 10, ranges);
  ASSERT_TRUE(encoded);
  EXPECT_EQ(vec(*encoded), ranges_bytes);
}

TEST(StreamControlLayout, DecodersReadTheGoldenEventsBack) {
  const auto ack = WireBytes{}.u64(0x0102030405060708).u64(1000000).u64(42);
  EXPECT_EQ(decode_ack_event(ack.span()), (AckEvent{0x0102030405060708, 1000000, 42}));
  const auto nack = WireBytes{}.u64(7).u64(10).u64(0b1101);
  EXPECT_EQ(decode_nack_event(nack.span()), (NackEvent{7, 10, 0b1101}));
  const auto reset = WireBytes{}.u64(99);
  EXPECT_EQ(decode_reset_event(reset.span()), (ResetEvent{99}));

  const auto ranges = WireBytes{}.u64(3).u64(5).u64(30).u64(40).u64(10).u64(20);
  const auto got = decode_ack_ranges_event(ranges.span());
  ASSERT_TRUE(got);
  EXPECT_EQ(got->stream_id, 3u);
  EXPECT_EQ(got->cumulative, 5u);
  ASSERT_EQ(got->ranges().size(), 2u);
  EXPECT_EQ(got->ranges()[0], (AckRange{30, 40}));
  EXPECT_EQ(got->ranges()[1], (AckRange{10, 20}));
}

TEST(StreamControlLayout, SixteenRangesRoundTripAndOtherCountsAreNotEncoded) {
  std::vector<AckRange> ranges;
  for (uint64_t i = 0; i < 17; ++i) ranges.push_back({1000 - 10 * i, 1005 - 10 * i});  // descending, gaps of 5
  EXPECT_FALSE(encode_ack_ranges_event(1, 2, {}));
  EXPECT_FALSE(encode_ack_ranges_event(1, 2, ranges));  // 17
  ranges.pop_back();
  const auto bytes = encode_ack_ranges_event(1, 2, ranges);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(bytes->size(), ACK_RANGES_MAX_LEN);
  const auto back = decode_ack_ranges_event(bytes->span());
  ASSERT_TRUE(back);
  EXPECT_EQ(std::vector<AckRange>(back->ranges().begin(), back->ranges().end()), ranges);
}

TEST(StreamControlLayout, ReceivedEventsOfTheWrongSizeOrWithBadRangesAreRefused) {
  struct Case {
    const char* name;
    uint16_t kind;
    std::vector<uint8_t> bytes;
    std::optional<ControlRefusal> refusal;  // nothing: accepted
  };
  const auto ranges = [](uint64_t cum, std::initializer_list<std::pair<uint64_t, uint64_t>> rs) {
    WireBytes b;
    b.u64(1).u64(cum);
    for (auto [s, e] : rs) b.u64(s).u64(e);
    return b.v;
  };
  const std::vector<Case> cases = {
      {"ack 24", SUBPROTOCOL_STREAM_ACK, WireBytes{}.fill(24).v, std::nullopt},
      {"ack 23", SUBPROTOCOL_STREAM_ACK, WireBytes{}.fill(23).v, ControlRefusal::wrong_size},
      {"ack 25", SUBPROTOCOL_STREAM_ACK, WireBytes{}.fill(25).v, ControlRefusal::wrong_size},
      {"nack 24", SUBPROTOCOL_STREAM_NACK, WireBytes{}.fill(24).v, std::nullopt},
      {"nack 32", SUBPROTOCOL_STREAM_NACK, WireBytes{}.fill(32).v, ControlRefusal::wrong_size},
      {"reset 8", SUBPROTOCOL_STREAM_RESET, WireBytes{}.fill(8).v, std::nullopt},
      {"reset 0", SUBPROTOCOL_STREAM_RESET, {}, ControlRefusal::wrong_size},
      {"reset 16", SUBPROTOCOL_STREAM_RESET, WireBytes{}.fill(16).v, ControlRefusal::wrong_size},
      {"ranges 16", SUBPROTOCOL_STREAM_ACK_RANGES, ranges(0, {}), ControlRefusal::wrong_size},
      {"ranges 40", SUBPROTOCOL_STREAM_ACK_RANGES, WireBytes{}.u64(1).u64(0).u64(5).u64(6).u64(0).v,
       ControlRefusal::wrong_size},
      {"ranges 288", SUBPROTOCOL_STREAM_ACK_RANGES, WireBytes{}.fill(288).v, ControlRefusal::wrong_size},
      {"ranges descending", SUBPROTOCOL_STREAM_ACK_RANGES, ranges(5, {{30, 40}, {10, 20}}), std::nullopt},
      {"ranges ascending", SUBPROTOCOL_STREAM_ACK_RANGES, ranges(5, {{10, 20}, {30, 40}}),
       ControlRefusal::bad_ranges},
      {"ranges adjacent", SUBPROTOCOL_STREAM_ACK_RANGES, ranges(5, {{20, 30}, {10, 20}}),
       ControlRefusal::bad_ranges},
      {"range empty", SUBPROTOCOL_STREAM_ACK_RANGES, ranges(5, {{10, 10}}), ControlRefusal::bad_ranges},
      {"range reversed", SUBPROTOCOL_STREAM_ACK_RANGES, ranges(5, {{12, 11}}), ControlRefusal::bad_ranges},
      {"range at the ack", SUBPROTOCOL_STREAM_ACK_RANGES, ranges(5, {{5, 9}}), ControlRefusal::bad_ranges},
      {"range just above", SUBPROTOCOL_STREAM_ACK_RANGES, ranges(5, {{6, 9}}), std::nullopt},
      {"later range at the ack", SUBPROTOCOL_STREAM_ACK_RANGES, ranges(5, {{30, 40}, {4, 9}}),
       ControlRefusal::bad_ranges},
  };
  for (const auto& c : cases) {
    std::optional<ControlRefusal> got;
    switch (c.kind) {
      case SUBPROTOCOL_STREAM_ACK: {
        auto r = decode_ack_event(c.bytes);
        if (!r) got = r.error();
        break;
      }
      case SUBPROTOCOL_STREAM_NACK: {
        auto r = decode_nack_event(c.bytes);
        if (!r) got = r.error();
        break;
      }
      case SUBPROTOCOL_STREAM_RESET: {
        auto r = decode_reset_event(c.bytes);
        if (!r) got = r.error();
        break;
      }
      default: {
        auto r = decode_ack_ranges_event(c.bytes);
        if (!r) got = r.error();
        break;
      }
    }
    EXPECT_EQ(got, c.refusal) << c.name;
  }
}

std::vector<Bytes> events_of(size_t count, size_t len) {
  return std::vector<Bytes>(count, Bytes::from_vector(std::vector<uint8_t>(len, 0xAB)));
}

std::vector<size_t> counts(const std::vector<ControlChunk>& chunks) {
  std::vector<size_t> out;
  size_t next = 0;
  for (const auto& c : chunks) {
    EXPECT_EQ(c.first, next) << "chunks must be consecutive";
    next = c.first + c.count;
    out.push_back(c.count);
  }
  return out;
}

TEST(StreamControlPacking, PacketsHoldAsManyEventsAs8108FramedBytesAllow) {
  struct Case {
    const char* name;
    size_t count;
    size_t len;
    size_t limit;
    std::vector<size_t> packets;
  };
  const std::vector<Case> cases = {
      {"no events", 0, 24, 8108, {}},
      {"289 ACK", 289, ACK_EVENT_LEN, 8108, {289}},
      {"290 ACK", 290, ACK_EVENT_LEN, 8108, {289, 1}},
      {"578 NACK", 578, NACK_EVENT_LEN, 8108, {289, 289}},
      {"675 RESET", 675, RESET_EVENT_LEN, 8108, {675}},
      {"676 RESET", 676, RESET_EVENT_LEN, 8108, {675, 1}},
      {"60 full ACK_RANGES", 60, ACK_RANGES_MAX_LEN, 8108, {29, 29, 2}},  // 29 x 276 = 8004
      {"2027 empty", 2027, 0, 8108, {2027}},
      {"2028 empty", 2028, 0, 8108, {2027, 1}},
      {"two making exactly 8108", 2, 4050, 8108, {2}},
      {"two making 8110", 2, 4051, 8108, {1, 1}},
      {"oversized travels alone", 3, 8105, 8108, {1, 1, 1}},
      // Along a route 18 bytes go to the routing header.
      {"288 ACK routed", 288, ACK_EVENT_LEN, ROUTED_CONTROL_FRAMED_LIMIT, {288}},
      {"289 ACK routed", 289, ACK_EVENT_LEN, ROUTED_CONTROL_FRAMED_LIMIT, {288, 1}},
      {"675 RESET routed", 675, RESET_EVENT_LEN, ROUTED_CONTROL_FRAMED_LIMIT, {674, 1}},
  };
  for (const auto& c : cases) {
    const auto events = events_of(c.count, c.len);
    EXPECT_EQ(counts(split_control_events(events, c.limit)), c.packets) << c.name;
  }
}

TEST(StreamControlPacking, MixedSizesCloseAPacketOnlyWhenTheNextEventWouldNotFit) {
  // 4004 + 4100 framed = 8104; an empty event (4) fits exactly. A 1-byte
  // event (5) opens the next packet, which an 8099-byte event (8103) then
  // fills exactly; an 8100-byte one would not have fitted.
  auto sized = [](size_t n) { return Bytes::from_vector(std::vector<uint8_t>(n)); };
  const std::vector<Bytes> fits = {sized(4000), sized(4096), Bytes(), sized(1), sized(8099)};
  EXPECT_EQ(counts(split_control_events(fits)), (std::vector<size_t>{3, 2}));
  const std::vector<Bytes> spills = {sized(4000), sized(4096), Bytes(), sized(1), sized(8100)};
  EXPECT_EQ(counts(split_control_events(spills)), (std::vector<size_t>{3, 1, 1}));
}

TEST(StreamRoutePlan, RoutedDatagramsCarryTheGoldenHeaderAndDirectOnesAreUntouched) {
  const auto addr = net::PeerAddr::udp(*SocketAddr::parse("127.0.0.1:9000"));
  const auto packet = Bytes::copy_from(std::string_view("\x4F\x5A packet"));

  const auto direct = RoutePlan::direct(addr);
  const auto d = datagram_for_route(direct, packet);
  EXPECT_EQ(d.data(), packet.data()) << "a direct packet is sent as built";
  EXPECT_EQ(direct.framed_limit(), 8108u);

  const auto routed = RoutePlan::routed(addr, 0x0807060504030201, 0xA1B2C3D4);
  EXPECT_EQ(routed.framed_limit(), 8090u);
  const std::vector<uint8_t> header = {
      'R',  'T',                                       // magic
      8,                                               // time to live
      0,                                               // hop count
      0,                                               // flags
      0,                                               // routing byte
      0xD4, 0xC3, 0xB2, 0xA1,                          // routing word
      0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08,  // destination
  };
  auto expected = header;
  expected.insert(expected.end(), packet.begin(), packet.end());
  EXPECT_EQ(vec(datagram_for_route(routed, packet)), expected);

  const auto parsed = parse_routing_header(expected);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(*parsed, (RoutingHeader{8, 0, 0, 0, 0xA1B2C3D4, 0x0807060504030201}));
}

TEST(StreamRoutePlan, ParseRefusesShortOrForeignDatagramsAndReadsEveryField) {
  const RoutingHeader h{200, 3, 0x0F, 0x7E, 0xDEADBEEF, 0x1122334455667788};
  const auto bytes = encode_routing_header(h);
  EXPECT_EQ(parse_routing_header(bytes), h);
  EXPECT_FALSE(parse_routing_header(std::span(bytes).first(17)));
  auto foreign = bytes;
  foreign[1] = 'R';  // "RR"
  EXPECT_FALSE(parse_routing_header(foreign));
  foreign = bytes;
  foreign[0] = 'H';  // "HT"
  EXPECT_FALSE(parse_routing_header(foreign));
}

TEST(StreamControlStatsTest, EachKindCountsIntoItsOwnPairAndSnapshotsReadThemAll) {
  StreamControlStats stats;
  stats.counters_for(SUBPROTOCOL_STREAM_ACK)->count_packet(289);
  stats.counters_for(SUBPROTOCOL_STREAM_ACK)->count_packet(1);
  stats.counters_for(SUBPROTOCOL_STREAM_NACK)->count_packet(3);
  stats.counters_for(SUBPROTOCOL_STREAM_RESET)->count_packet(675);
  stats.counters_for(SUBPROTOCOL_STREAM_ACK_RANGES)->count_packet(2);
  stats.count_retransmit();
  EXPECT_FALSE(stats.counters_for(0x0B04));
  EXPECT_FALSE(stats.counters_for(0x0500));
  StreamControlStats::Snapshot want;
  want.ack_packets_sent = 2;
  want.acks_sent = 290;
  want.nack_packets_sent = 1;
  want.nacks_sent = 3;
  want.reset_packets_sent = 1;
  want.resets_sent = 675;
  want.retransmitted_packets = 1;
  want.ack_range_packets_sent = 1;
  want.ack_ranges_sent = 2;
  EXPECT_EQ(stats.snapshot(), want);
}

TEST(StreamControlLayout, ArbitraryBytesNeverCrashTheDecoders) {
  testing::XorShift rng{0x9E3779B97F4A7C15};
  for (int i = 0; i < 20000; ++i) {
    const std::vector<uint8_t> b = rng.bytes(300, 4, 64);
    (void)decode_ack_event(b);
    (void)decode_nack_event(b);
    (void)decode_reset_event(b);
    if (auto r = decode_ack_ranges_event(b)) {
      ASSERT_EQ(b.size(), 16 + 16 * r->ranges().size());
    }
    (void)parse_routing_header(b);
  }
}

}  // namespace stream_control_test
}  // namespace zor::mesh::streams
