#include <gtest/gtest.h>

#include "wire/reliability.h"

namespace zor::wire {
namespace {

using Range = ReliableMode::Range;

TEST(ReliableMode, InOrderAndDuplicates) {
  ReliableMode m(128);
  EXPECT_TRUE(m.on_receive(0));
  EXPECT_EQ(m.next_expected(), 1u);
  EXPECT_FALSE(m.on_receive(0));
  EXPECT_FALSE(m.ack_pending());
  EXPECT_FALSE(m.build_ack());
}

TEST(ReliableMode, RangesGrowMergeAndDrain) {
  ReliableMode m(128);
  EXPECT_TRUE(m.on_receive(5));
  EXPECT_EQ(m.received_ranges(), (std::vector<Range>{{5, 6}}));
  EXPECT_TRUE(m.take_ack_pending());
  EXPECT_FALSE(m.take_ack_pending());
  EXPECT_EQ(m.out_of_order_accepted(), 1u);
  EXPECT_FALSE(m.on_receive(5));
  EXPECT_TRUE(m.on_receive(6));
  EXPECT_FALSE(m.ack_pending()) << "growing a range is no new gap";
  EXPECT_TRUE(m.on_receive(4));
  EXPECT_EQ(m.received_ranges(), (std::vector<Range>{{4, 7}}));

  ReliableMode g(128);
  for (uint64_t s : {1u, 3u, 4u, 5u, 6u}) ASSERT_TRUE(g.on_receive(s));
  EXPECT_EQ(g.received_ranges(), (std::vector<Range>{{1, 2}, {3, 7}}));
  for (uint64_t s : {0u, 2u, 7u, 500u}) EXPECT_FALSE(g.has_received(s)) << s;
  for (uint64_t s : {1u, 3u, 6u}) EXPECT_TRUE(g.has_received(s)) << s;
  EXPECT_TRUE(g.on_receive(2));
  EXPECT_EQ(g.received_ranges(), (std::vector<Range>{{1, 7}}));
  EXPECT_TRUE(g.on_receive(0));
  EXPECT_EQ(g.next_expected(), 7u);
  EXPECT_TRUE(g.received_ranges().empty());
  EXPECT_EQ(g.out_of_order_accepted(), 6u);
}

TEST(ReliableMode, WindowLimits) {
  struct Case {
    uint64_t window, limit;
  } cases[] = {{0, 64}, {10, 64}, {64, 64}, {1000, 1000}, {20000, 16384}};
  for (const auto& c : cases) {
    ReliableMode m(c.window);
    EXPECT_EQ(m.receive_limit(), c.limit);
    EXPECT_FALSE(m.on_receive(c.limit + 1)) << c.window;
    EXPECT_EQ(m.beyond_window_drops(), 1u);
    EXPECT_TRUE(m.on_receive(c.limit)) << c.window;
  }
}

TEST(ReliableMode, RangeLimit) {
  ReliableMode m(16384);
  for (uint64_t i = 0; i < ReliableMode::MAX_RECEIVED_RANGES; ++i) ASSERT_TRUE(m.on_receive(2 + 2 * i));
  EXPECT_FALSE(m.on_receive(1000));
  EXPECT_EQ(m.range_limit_drops(), 1u);
  EXPECT_TRUE(m.on_receive(3)) << "adjacent arrivals still fit (and merge)";
  EXPECT_TRUE(m.on_receive(65)) << "extends the last range";
  EXPECT_EQ(m.received_ranges().size(), ReliableMode::MAX_RECEIVED_RANGES - 1);
}

TEST(ReliableMode, BuildAckBitmap) {
  struct Case {
    const char* what;
    std::vector<uint64_t> received;
    AckInfo expect;
  } cases[] = {
      // next_expected 0; bit i = sequence 1 + i.
      {"one isolated", {3}, {0, 0b011}},
      {"two ranges", {2, 3, 6}, {0, 0b11001}},
      {"highest at +64 covers all bits", {64}, {0, ~(uint64_t{1} << 63)}},
      {"range beyond +64: all bits, received ones clear", {10, 100}, {0, ~(uint64_t{1} << 9)}},
      {"after in-order progress", {0, 1, 2, 5}, {3, 0b1}},
  };
  for (const auto& c : cases) {
    ReliableMode m(16384);
    for (uint64_t s : c.received) ASSERT_TRUE(m.on_receive(s)) << c.what;
    auto ack = m.build_ack();
    ASSERT_TRUE(ack) << c.what;
    EXPECT_EQ(ack->next_expected, c.expect.next_expected) << c.what;
    EXPECT_EQ(ack->missing, c.expect.missing) << c.what << std::hex << " got " << ack->missing;
  }
}

TEST(ReliableMode, RetransmitRecordsAreBounded) {
  ReliableMode m(64);
  for (uint64_t i = 0; i < 1000; ++i) m.on_send(std::make_shared<SentPacket>(SentPacket{{}, i, 1, 0}));
  EXPECT_EQ(m.retransmit_queue_len(), 64u);
  EXPECT_EQ(m.congestion_window(), 32u);
  EXPECT_EQ(m.slow_start_threshold(), UINT64_MAX);
}

TEST(FireAndForgetMode, AcceptsEverything) {
  auto mode = make_reliability_mode(false, 128);
  EXPECT_FALSE(is_reliable(mode));
  EXPECT_EQ(mode_name(mode), "fire-and-forget");
  auto& f = std::get<FireAndForgetMode>(mode);
  EXPECT_FALSE(f.arrived());
  EXPECT_TRUE(f.on_receive(3));
  EXPECT_TRUE(f.arrived());
  EXPECT_EQ(f.next_expected(), 0u);
  EXPECT_TRUE(f.on_receive(0));
  EXPECT_TRUE(f.on_receive(0));
  EXPECT_EQ(f.next_expected(), 1u);

  auto r = make_reliability_mode(true, 128);
  EXPECT_TRUE(is_reliable(r));
  EXPECT_EQ(mode_name(r), "reliable");
  EXPECT_EQ(std::get<ReliableMode>(r).window(), 128u);
}

}  // namespace
}  // namespace zor::wire
