#include "mesh/session/beacon.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace zor::mesh {
namespace beacon_test {

// Written byte by byte from the layout table: origin node 0x0102030405060708,
// sequence 0, ttl 6, hop count 0, timestamp 1,700,000,000,123,456 µs,
// value A 0x1122334455667788, value B 0xAABBCCDD, value C 0x1FF (low byte
// 0xFF), kind 0, and the published summary word 0x0100030100000000
// (memory_gb 16 -> class 3, a GPU, one model).
constexpr uint8_t kGolden[kBeaconSize] = {
    0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01, 0, 0, 0, 0, 0, 0, 0, 0,  // origin 0..15
    0,    0,    0,    0,    0,    0,    0,    0,    0, 0, 0, 0, 0, 0, 0, 0,  // origin 16..31
    0,    0,    0,    0,    0,    0,    0,    0,                             // sequence
    6,                                                                       // ttl
    0,                                                                       // hop count
    0x40, 0x22, 0x20, 0x18, 0x24, 0x0a, 0x06, 0x00,                          // timestamp
    0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11,                          // value A
    0xDD, 0xCC, 0xBB, 0xAA,                                                  // value B
    0xFF,                                                                    // value C
    0x00,                                                                    // kind
    0x01,                                                                    // GPU present (bit 56)
    0x01,                                                                    // model count (bits 32..39)
    0x03, 0x00,                                                              // memory class (bits 40..55)
    0x00, 0x00, 0x00, 0x00,                                                  // bits 0..31
};

constexpr uint64_t kNode = 0x0102030405060708;
constexpr uint64_t kWhen = 1'700'000'000'123'456;

BeaconSource golden_source() {
  return BeaconSource(origin_block_for(kNode), 6);
}

TEST(Beacon, TheSourceBuildsTheGoldenDatagramAndNumbersEachBuild) {
  BeaconSource src(origin_block_for(kNode), 6);
  src.set_value_a(0x1122334455667788);
  src.set_value_b(0xAABBCCDD);
  src.set_value_c(0x1FF);
  src.set_capability_summary(0x0100030100000000);
  const BeaconBytes first = src.build(kWhen);
  EXPECT_EQ(std::vector<uint8_t>(first.begin(), first.end()), std::vector<uint8_t>(kGolden, kGolden + kBeaconSize));

  const BeaconBytes second = src.build(kWhen);
  EXPECT_EQ(second[32], 1);  // the next sequence number
  EXPECT_EQ(src.built_count(), 2u);
  EXPECT_EQ(src.next_sequence(), 2u);
}

TEST(Beacon, ANodeWithoutCapabilitiesSendsAZeroSummary) {
  BeaconSource src(origin_block_for(7), 3);
  const BeaconBytes b = src.build(0);
  for (size_t i = 64; i < kBeaconSize; ++i) EXPECT_EQ(b[i], 0) << i;
  EXPECT_EQ(b[63], 0);  // kind
  EXPECT_EQ(b[41], 0);  // hop count
}

TEST(Beacon, ParseReadsEveryFieldOfTheGolden) {
  auto b = parse_beacon(kGolden);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->origin_node_id(), kNode);
  EXPECT_EQ(b->origin, origin_block_for(kNode));
  EXPECT_EQ(b->sequence, 0u);
  EXPECT_EQ(b->ttl, 6);
  EXPECT_EQ(b->hop_count, 0);
  EXPECT_EQ(b->timestamp_us, kWhen);
  EXPECT_EQ(b->value_a, 0x1122334455667788u);
  EXPECT_EQ(b->value_b, 0xAABBCCDDu);
  EXPECT_EQ(b->value_c, 0xFF);
  EXPECT_EQ(b->kind, 0);
  EXPECT_EQ(b->capability_summary, 0x0100030100000000u);
  const BeaconBytes again = encode_beacon(*b);
  EXPECT_TRUE(std::equal(again.begin(), again.end(), kGolden));
}

TEST(Beacon, RoundTripKeepsEveryFieldAndSummaryBitsUpTo56) {
  Beacon b;
  b.origin = origin_block_for(UINT64_MAX);
  b.origin[31] = 0x5A;  // the block is carried whole
  b.sequence = UINT64_MAX;
  b.ttl = 255;
  b.hop_count = kBeaconMaxHops;
  b.timestamp_us = 1;
  b.value_a = 2;
  b.value_b = UINT32_MAX;
  b.value_c = 0x80;
  b.kind = kBeaconKindLimit - 1;
  b.capability_summary = 0x01FF'FFFF'FFFF'FFFF;  // bits 0..56
  auto back = parse_beacon(encode_beacon(b));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, b);
}

TEST(Beacon, ParseRefusesWrongLengthsKindsAndHopCounts) {
  BeaconRefusalCounters counters;
  struct Case {
    size_t len;
    size_t at;
    uint8_t value;
    BeaconRefusal why;
  };
  const Case cases[] = {
      {0, 0, 0, BeaconRefusal::wrong_length},     {71, 0, 0, BeaconRefusal::wrong_length},
      {73, 0, 0, BeaconRefusal::wrong_length},    {8192, 0, 0, BeaconRefusal::wrong_length},
      {72, 63, 4, BeaconRefusal::wrong_kind},     {72, 63, 0xFF, BeaconRefusal::wrong_kind},
      {72, 41, 16, BeaconRefusal::too_many_hops}, {72, 41, 0xFF, BeaconRefusal::too_many_hops},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> bytes(c.len, 0);
    std::copy(kGolden, kGolden + std::min(c.len, kBeaconSize), bytes.begin());
    if (c.at < c.len) bytes[c.at] = c.value;
    auto r = parse_beacon(bytes);
    ASSERT_FALSE(r) << c.len << " " << c.at;
    EXPECT_EQ(r.error(), c.why);
    counters.count(r.error());
  }
  EXPECT_EQ(counters.get(BeaconRefusal::wrong_length), 4u);
  EXPECT_EQ(counters.get(BeaconRefusal::wrong_kind), 2u);
  EXPECT_EQ(counters.get(BeaconRefusal::too_many_hops), 2u);
  // The limits themselves are taken.
  std::vector<uint8_t> edge(kGolden, kGolden + kBeaconSize);
  edge[63] = 3;
  edge[41] = 15;
  EXPECT_TRUE(parse_beacon(edge));
}

TEST(Beacon, ConcurrentBuildsNeverShareASequenceNumber) {
  BeaconSource src = golden_source();
  constexpr int kThreads = 4, kEach = 500;
  std::vector<std::vector<uint64_t>> seen(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) seen[t].push_back(parse_beacon(src.build(0))->sequence);
    });
  }
  for (auto& th : threads) th.join();
  std::vector<uint64_t> all;
  for (auto& s : seen) all.insert(all.end(), s.begin(), s.end());
  std::sort(all.begin(), all.end());
  for (size_t i = 0; i < all.size(); ++i) ASSERT_EQ(all[i], i);
}

TEST(BeaconDebounce, OneBurstPerIntervalWithOneDelayedBurstFoldingLaterRequests) {
  constexpr uint64_t kMs = 1'000'000;
  BeaconDebounce d(Duration::from_millis(250));
  auto first = d.request(1000 * kMs, 1);  // an accept: two rounds at once
  EXPECT_EQ(first.decision, BeaconDebounce::Decision::now);
  EXPECT_EQ(first.rounds, 2u);
  auto second = d.request(1010 * kMs, 1);  // 10 ms later: delayed by the rest of the interval
  EXPECT_EQ(second.decision, BeaconDebounce::Decision::later);
  EXPECT_EQ(second.delay, Duration::from_millis(240));
  EXPECT_EQ(second.rounds, 2u);
  EXPECT_EQ(d.request(1100 * kMs, 0).decision, BeaconDebounce::Decision::skip);  // folded in
  d.delayed_burst_started(1250 * kMs);
  EXPECT_EQ(d.request(1400 * kMs, 0).decision, BeaconDebounce::Decision::later);  // 150 ms after it
  EXPECT_EQ(d.request(1300 * kMs, 0).decision, BeaconDebounce::Decision::skip);
  d.delayed_burst_started(1500 * kMs);
  auto late = d.request(1750 * kMs, 0);  // exactly one interval later
  EXPECT_EQ(late.decision, BeaconDebounce::Decision::now);
  EXPECT_EQ(late.rounds, 1u);
  // A clock that went backwards counts as no time elapsed.
  auto back = d.request(1 * kMs, 255);
  EXPECT_EQ(back.decision, BeaconDebounce::Decision::later);
  EXPECT_EQ(back.delay, Duration::from_millis(250));
  EXPECT_EQ(back.rounds, 256u);
}

TEST(BeaconDebounce, TheLargestIntervalDisablesBursts) {
  BeaconDebounce d(Duration::max());
  EXPECT_EQ(d.request(0, 1).decision, BeaconDebounce::Decision::disabled);
  EXPECT_EQ(d.request(UINT64_MAX, 0).decision, BeaconDebounce::Decision::disabled);
}

}  // namespace beacon_test
}  // namespace zor::mesh
