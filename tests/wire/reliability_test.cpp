#include <gtest/gtest.h>

#include <map>
#include <random>

#include "base/endian.h"
#include "wire/reliability.h"

namespace zor::wire {
namespace reliability_test {

using Range = ReliableMode::Range;

constexpr uint64_t kMs = 1'000'000;  // ns

std::shared_ptr<const SentPacket> packet(uint64_t sequence) {
  const Bytes ev = Bytes::copy_from(std::string_view("e"));
  return make_sent_packet(7, sequence, std::span<const Bytes>(&ev, 1), 0x01);
}

std::vector<uint64_t> sequences(const PacketList& l) {
  std::vector<uint64_t> out;
  for (const auto& p : l) out.push_back(p->sequence);
  return out;
}

std::vector<uint64_t> in_flight_sequences(const ReliableMode& m) {
  std::vector<uint64_t> out;
  for (const auto& e : m.in_flight_entries()) out.push_back(e.packet->sequence);
  return out;
}

// Sends sequences first .. first + n - 1 at `now`.
void send_n(ReliableMode& m, uint64_t first, uint64_t n, uint64_t now = 0) {
  for (uint64_t s = first; s < first + n; ++s) m.on_packet_sent(packet(s), now);
}

// ---- receive side -------------------------------------------------------------------

TEST(ReliableMode, InOrderAndDuplicates) {
  ReliableMode m(128);
  EXPECT_TRUE(m.on_packet_received(0));
  EXPECT_EQ(m.next_expected(), 1u);
  EXPECT_FALSE(m.on_packet_received(0));
  EXPECT_FALSE(m.ack_due());
  EXPECT_FALSE(m.loss_report());
  EXPECT_FALSE(m.has_receive_gaps());
}

TEST(ReliableMode, RangesGrowMergeAndDrain) {
  ReliableMode m(128);
  EXPECT_TRUE(m.on_packet_received(5));
  EXPECT_EQ(m.received_ranges(), (std::vector<Range>{{5, 6}}));
  EXPECT_TRUE(m.take_ack_due());
  EXPECT_FALSE(m.take_ack_due());
  EXPECT_EQ(m.out_of_order_accepted(), 1u);
  EXPECT_FALSE(m.on_packet_received(5));
  EXPECT_TRUE(m.on_packet_received(6));
  EXPECT_FALSE(m.ack_due()) << "growing a range is no new gap";
  EXPECT_TRUE(m.on_packet_received(4));
  EXPECT_EQ(m.received_ranges(), (std::vector<Range>{{4, 7}}));

  ReliableMode g(128);
  for (uint64_t s : {1u, 3u, 4u, 5u, 6u}) ASSERT_TRUE(g.on_packet_received(s));
  EXPECT_EQ(g.received_ranges(), (std::vector<Range>{{1, 2}, {3, 7}}));
  for (uint64_t s : {0u, 2u, 7u, 500u}) EXPECT_FALSE(g.has_received(s)) << s;
  for (uint64_t s : {1u, 3u, 6u}) EXPECT_TRUE(g.has_received(s)) << s;
  EXPECT_TRUE(g.on_packet_received(2));
  EXPECT_EQ(g.received_ranges(), (std::vector<Range>{{1, 7}}));
  EXPECT_TRUE(g.on_packet_received(0));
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
    EXPECT_FALSE(m.on_packet_received(c.limit + 1)) << c.window;
    EXPECT_EQ(m.beyond_window_drops(), 1u);
    EXPECT_TRUE(m.on_packet_received(c.limit)) << c.window;
  }
}

TEST(ReliableMode, RangeLimit) {
  ReliableMode m(16384);
  for (uint64_t i = 0; i < ReliableMode::MAX_RECEIVED_RANGES; ++i) ASSERT_TRUE(m.on_packet_received(2 + 2 * i));
  EXPECT_FALSE(m.on_packet_received(1000));
  EXPECT_EQ(m.range_limit_drops(), 1u);
  EXPECT_TRUE(m.on_packet_received(3)) << "adjacent arrivals still fit (and merge)";
  EXPECT_TRUE(m.on_packet_received(65)) << "extends the last range";
  EXPECT_EQ(m.received_ranges().size(), ReliableMode::MAX_RECEIVED_RANGES - 1);
}

TEST(ReliableMode, LossReportMask) {
  struct Case {
    const char* what;
    uint64_t base;
    std::vector<uint64_t> received;
    LossReport expect;
  } cases[] = {
      // bit i = sequence base + 1 + i.
      {"one isolated", 0, {3}, {0, 0b011}},
      {"two ranges", 0, {2, 3, 6}, {0, 0b11001}},
      {"gaps 12 and 15..16 above 10", 10, {12, 15, 16}, {10, 0b001101}},
      {"highest at +64 covers all bits", 0, {64}, {0, ~(uint64_t{1} << 63)}},
      {"range beyond +64: all bits, received ones clear", 0, {10, 100}, {0, ~(uint64_t{1} << 9)}},
      {"nothing within 64: all missing", 0, {80}, {0, ~uint64_t{0}}},
      {"range ending exactly at +65", 0, {63, 64}, {0, ~(uint64_t{3} << 62)}},
      {"after in-order progress", 0, {0, 1, 2, 5}, {3, 0b1}},
  };
  for (const auto& c : cases) {
    ReliableMode m(16384);
    m.set_receive_base(c.base);
    for (uint64_t s : c.received) ASSERT_TRUE(m.on_packet_received(s)) << c.what;
    auto report = m.loss_report();
    ASSERT_TRUE(report) << c.what;
    EXPECT_EQ(report->next_expected, c.expect.next_expected) << c.what;
    EXPECT_EQ(report->missing, c.expect.missing) << c.what << std::hex << " got " << report->missing;
  }
}

TEST(ReliableMode, SelectiveAckRangesHighestFirst) {
  ReliableMode m(16384);
  m.set_receive_base(10);
  for (uint64_t s : {12u, 15u, 16u}) ASSERT_TRUE(m.on_packet_received(s));
  EXPECT_EQ(m.selective_ack_ranges(16), (std::vector<AckRange>{{15, 17}, {12, 13}}));
  EXPECT_EQ(m.selective_ack_ranges(1), (std::vector<AckRange>{{15, 17}}));
  EXPECT_TRUE(m.selective_ack_ranges(0).empty());

  ReliableMode many(16384);
  for (uint64_t i = 0; i < 20; ++i) ASSERT_TRUE(many.on_packet_received(2 + 3 * i));
  const auto r = many.selective_ack_ranges(16);
  ASSERT_EQ(r.size(), 16u);
  EXPECT_EQ(r.front(), (AckRange{59, 60}));
  EXPECT_EQ(r.back(), (AckRange{14, 15}));
}

TEST(ReliableMode, ReceiveBase) {
  ReliableMode m(16384);
  m.set_receive_base(10);
  for (uint64_t s : {18u, 19u, 20u, 21u, 22u, 23u, 24u, 30u}) ASSERT_TRUE(m.on_packet_received(s));
  EXPECT_FALSE(m.advance_receive_base(10));
  EXPECT_FALSE(m.advance_receive_base(3));
  EXPECT_TRUE(m.advance_receive_base(20));
  EXPECT_EQ(m.cumulative_ack(), 25u);
  EXPECT_EQ(m.received_ranges(), (std::vector<Range>{{30, 31}}));
  EXPECT_TRUE(m.advance_receive_base(40)) << "ranges wholly below the base go";
  EXPECT_EQ(m.cumulative_ack(), 40u);
  EXPECT_FALSE(m.has_receive_gaps());
  EXPECT_TRUE(m.on_packet_received(42));
  m.reset_receive();
  EXPECT_EQ(m.receive_position(), 0u);
  EXPECT_FALSE(m.has_receive_gaps());

  // A stream switched to reliable starts where the old mode stood.
  auto ff = make_reliability_mode(false, 128);
  EXPECT_EQ(receive_position(ff), std::nullopt);
  for (uint64_t s : {0u, 2u, 1u}) EXPECT_TRUE(on_packet_received(ff, s));
  EXPECT_EQ(receive_position(ff), 2u) << "2 did not advance it; 1 did";
  EXPECT_EQ(cumulative_ack(upgraded_to_reliable(ff, 128, std::nullopt)), 2u);
  EXPECT_EQ(cumulative_ack(upgraded_to_reliable(ff, 128, 77)), 77u);
  EXPECT_EQ(cumulative_ack(upgraded_to_reliable(make_reliability_mode(false, 128), 128, std::nullopt)), 0u);
}

// ---- send side ----------------------------------------------------------------------

// The round-trip estimate against values worked out by hand from
// srtt' = (7 srtt + R) / 8, var' = (3 var + |srtt - R|) / 4 (first sample:
// srtt = R, var = R / 2), RTO = srtt + 4 var within [10 ms, 2 s], all
// truncated to the nanosecond.
TEST(ReliableMode, RoundTripEstimate) {
  struct Step {
    uint64_t sample_ns, srtt_ns, var_ns, rto_ns;
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;
  } cases[] = {
      {"first sample 40 ms", {{40 * kMs, 40 * kMs, 20 * kMs, 120 * kMs}}},
      {"first sample 2 ms hits the floor", {{2 * kMs, 2 * kMs, 1 * kMs, 10 * kMs}}},
      {"a run of samples",
       {{40 * kMs, 40 * kMs, 20 * kMs, 120 * kMs},
        {60 * kMs, 42'500'000, 20 * kMs, 122'500'000},
        {20 * kMs, 39'687'500, 20'625'000, 122'187'500},
        {3000 * kMs, 409'726'562, 755'546'875, 2000 * kMs}}},
      {"nanosecond truncation", {{15, 15, 7, 10 * kMs}, {10, 14, 6, 10 * kMs}}},
  };
  for (const auto& c : cases) {
    ReliableMode m(128);
    EXPECT_EQ(m.rto(), Duration::from_millis(50));
    EXPECT_FALSE(m.smoothed_rtt());
    for (const Step& s : c.steps) {
      m.update_rtt(s.sample_ns);
      EXPECT_EQ(m.smoothed_rtt(), Duration::from_nanos(s.srtt_ns)) << c.what;
      EXPECT_EQ(m.rtt_variance(), Duration::from_nanos(s.var_ns)) << c.what;
      EXPECT_EQ(m.rto(), Duration::from_nanos(s.rto_ns)) << c.what;
    }
  }
}

TEST(ReliableMode, AcknowledgementTakesRoundTripSamples) {
  ReliableMode m(128);
  m.on_packet_sent(packet(0), 1000 * kMs);
  m.on_packet_sent(packet(1), 1010 * kMs);
  m.on_packet_sent(packet(2), 1020 * kMs);
  // Sample from the last packet taken out: sent at 1010, acknowledged at 1050.
  m.on_cumulative_ack(2, 1050 * kMs);
  EXPECT_EQ(m.smoothed_rtt(), Duration::from_millis(40));
  EXPECT_EQ(m.rto(), Duration::from_millis(120));
  EXPECT_EQ(m.highest_acked(), 2u);
  EXPECT_EQ(in_flight_sequences(m), (std::vector<uint64_t>{2}));

  // A resent packet gives no sample: which send was acknowledged is unknown.
  ReliableMode r(128);
  r.on_packet_sent(packet(0), 0);
  ASSERT_EQ(r.collect_timeouts(51 * kMs).size(), 1u);
  r.on_cumulative_ack(1, 60 * kMs);
  EXPECT_FALSE(r.smoothed_rtt());
  EXPECT_FALSE(r.has_unacked());

  // A clock reading before the send gives a zero sample, not a huge one.
  ReliableMode z(128);
  z.on_packet_sent(packet(0), 500 * kMs);
  z.on_cumulative_ack(1, 100 * kMs);
  EXPECT_EQ(z.smoothed_rtt(), Duration::zero());
  EXPECT_EQ(z.rto(), Duration::from_millis(10));
}

// A packet's timeout doubles from the initial 50 ms up to the 2 s ceiling
// and stays there: it is resent for as long as no acknowledgement comes,
// never given up, and leaves only when acknowledged.
TEST(ReliableMode, TimeoutBackoffNeverGivesAPacketUp) {
  const uint64_t timeouts_ms[] = {50, 100, 200, 400, 800, 1600, 2000, 2000, 2000, 2000};
  ReliableMode m(128);
  uint64_t sent_at = 1000 * kMs;
  m.on_packet_sent(packet(9), sent_at);
  for (size_t retry = 0; retry < 40; ++retry) {
    const uint64_t deadline = sent_at + timeouts_ms[std::min<size_t>(retry, 9)] * kMs;
    EXPECT_TRUE(m.collect_timeouts(deadline).empty()) << "retry " << retry << ": not expired at the timeout itself";
    ASSERT_EQ(sequences(m.collect_timeouts(deadline + 1)), (std::vector<uint64_t>{9})) << retry;
    sent_at = deadline + 1;
  }
  EXPECT_TRUE(m.has_unacked());
  EXPECT_EQ(m.retransmissions(), 40u);
  // A loss report no longer picks a packet resent that often; its timer does.
  EXPECT_TRUE(m.on_loss_report(9, 0, sent_at + 1).empty());
  m.on_cumulative_ack(10, sent_at + 2);
  EXPECT_FALSE(m.has_unacked());
  EXPECT_TRUE(m.collect_timeouts(UINT64_MAX).empty());
}

TEST(ReliableMode, TimeoutsKeepOrderAndResetTheWindow) {
  ReliableMode m(128);
  send_n(m, 0, 3, 0);
  send_n(m, 3, 2, 40 * kMs);
  EXPECT_EQ(m.congestion_window(), 32.0);
  EXPECT_EQ(sequences(m.collect_timeouts(60 * kMs)), (std::vector<uint64_t>{0, 1, 2}));
  EXPECT_EQ(m.congestion_window(), 2.0);
  EXPECT_EQ(m.slow_start_threshold(), 16.0);
  EXPECT_EQ(in_flight_sequences(m), (std::vector<uint64_t>{0, 1, 2, 3, 4}));
  EXPECT_TRUE(m.collect_timeouts(61 * kMs).empty());
}

TEST(ReliableMode, LossReportResendsAndHalvesOncePerRecovery) {
  ReliableMode m(128);
  send_n(m, 0, 10);
  // N = 2 missing, plus 4 (bit 1) and 6 (bit 3); 20 (bit 17) is not in flight.
  const uint64_t mask = (1u << 1) | (1u << 3) | (1u << 17);
  EXPECT_EQ(sequences(m.on_loss_report(2, mask, 5 * kMs)), (std::vector<uint64_t>{2, 4, 6}));
  EXPECT_EQ(m.congestion_window(), 16.0);
  EXPECT_EQ(m.slow_start_threshold(), 16.0);
  EXPECT_EQ(m.recovery_point(), 2u);
  // The same report again (or an older one) is ignored: halved once.
  EXPECT_TRUE(m.on_loss_report(2, mask, 6 * kMs).empty());
  EXPECT_TRUE(m.on_loss_report(1, mask, 6 * kMs).empty());
  EXPECT_EQ(m.congestion_window(), 16.0);
  // An acknowledgement past the recovery point ends recovery.
  m.on_cumulative_ack(3, 7 * kMs);
  EXPECT_FALSE(m.recovery_point());
  // At the threshold (16) each acknowledged packet adds 1 / window.
  double c = 16.0;
  for (int i = 0; i < 3; ++i) c += 1.0 / c;
  EXPECT_DOUBLE_EQ(m.congestion_window(), c);
  ASSERT_EQ(sequences(m.on_loss_report(3, 0, 8 * kMs)), (std::vector<uint64_t>{3}));
  EXPECT_DOUBLE_EQ(m.congestion_window(), c / 2);
  // Nothing resendable (the report's packets left the queue): no halving.
  EXPECT_TRUE(m.on_loss_report(100, ~uint64_t{0}, 9 * kMs).empty());
  EXPECT_DOUBLE_EQ(m.congestion_window(), c / 2);
}

TEST(ReliableMode, LossReportSkipsSackedAndExhaustedPackets) {
  ReliableMode m(128);
  send_n(m, 0, 10);
  const AckRange sacked[] = {{6, 8}};
  m.on_selective_ack(0, sacked, 1 * kMs);
  // 5 is exhausted after 7 retransmissions through timeouts.
  ReliableMode t(128);
  t.on_packet_sent(packet(5), 0);
  uint64_t now = 0;
  for (int i = 0; i < 7; ++i) {
    now += 3000 * kMs;
    ASSERT_EQ(t.collect_timeouts(now).size(), 1u);
  }
  EXPECT_TRUE(t.on_loss_report(5, 0, now + 1).empty()) << "no retransmission left";
  EXPECT_TRUE(t.has_unacked());

  // Candidates 0, 6 (sacked), 7 (sacked), 8: 6 and 7 skipped and counted.
  const uint64_t mask = (1u << 5) | (1u << 6) | (1u << 7);
  EXPECT_EQ(sequences(m.on_loss_report(0, mask, 2 * kMs)), (std::vector<uint64_t>{0, 8}));
  EXPECT_EQ(m.sacked_skips(), 2u);
}

TEST(ReliableMode, CongestionWindowGrowth) {
  ReliableMode m(40);
  send_n(m, 0, 40);
  // Slow start: +1 per acknowledged packet, capped at W.
  m.on_cumulative_ack(5, 0);
  EXPECT_EQ(m.congestion_window(), 37.0);
  m.on_cumulative_ack(10, 0);
  EXPECT_EQ(m.congestion_window(), 40.0) << "capped at W";
  // Congestion avoidance after a loss: + 1 / cwnd per packet.
  ASSERT_FALSE(m.on_loss_report(10, 0, 0).empty());
  EXPECT_EQ(m.congestion_window(), 20.0);
  m.on_cumulative_ack(11, 0);
  EXPECT_DOUBLE_EQ(m.congestion_window(), 20.0 + 1.0 / 20.0);
  m.on_cumulative_ack(12, 0);
  const double c1 = 20.0 + 1.0 / 20.0;
  EXPECT_DOUBLE_EQ(m.congestion_window(), c1 + 1.0 / c1);
}

TEST(ReliableMode, CumulativeAckLooksAheadOnly32Entries) {
  ReliableMode m(1000);
  m.on_packet_sent(packet(100), 0);  // sent out of sequence order
  send_n(m, 0, 40);
  m.on_cumulative_ack(50, 0);
  std::vector<uint64_t> expect{100};
  for (uint64_t s = 32; s < 40; ++s) expect.push_back(s);
  EXPECT_EQ(in_flight_sequences(m), expect);
  m.on_cumulative_ack(101, 0);
  EXPECT_FALSE(m.has_unacked());
}

TEST(ReliableMode, SelectiveAckReleasesRangesAndGrowsBoundedly) {
  ReliableMode m(128);
  send_n(m, 0, 10, 0);
  const AckRange ranges[] = {{7, 9}, {4, 5}};
  EXPECT_EQ(m.on_selective_ack(2, ranges, 30 * kMs), 3u);
  EXPECT_EQ(in_flight_sequences(m), (std::vector<uint64_t>{2, 3, 5, 6, 9}));
  EXPECT_EQ(m.congestion_window(), 37.0) << "2 cumulative + 3 selective growth steps";
  EXPECT_EQ(m.smoothed_rtt(), Duration::from_millis(30));
  EXPECT_EQ(std::vector<AckRange>(m.sacked_ranges().begin(), m.sacked_ranges().end()),
            (std::vector<AckRange>{{7, 9}, {4, 5}}));
  EXPECT_EQ(m.on_selective_ack(3, {}, 31 * kMs), 0u) << "no ranges: only the cumulative part";
  EXPECT_EQ(in_flight_sequences(m), (std::vector<uint64_t>{3, 5, 6, 9}));

  // With a small window the growth is bounded by the window rounded up.
  ReliableMode s(128);
  send_n(s, 0, 20, 0);
  ASSERT_EQ(s.collect_timeouts(100 * kMs).size(), 20u);
  ASSERT_EQ(s.congestion_window(), 2.0);
  const AckRange all[] = {{0, 20}};
  EXPECT_EQ(s.on_selective_ack(0, all, 101 * kMs), 2u);
  EXPECT_EQ(s.congestion_window(), 4.0);
  EXPECT_FALSE(s.has_unacked());
}

// A reliable stream never forgets a packet to make room: with W in flight
// it has no window, and a send that races past that check is kept too.
TEST(ReliableMode, FullWindowEvictsNothing) {
  struct Case {
    uint64_t window;
    uint64_t can_send_until;  // min(W, initial congestion window 32)
  } cases[] = {{8, 8}, {32, 32}, {128, 32}};
  for (const auto& c : cases) {
    ReliableMode m(c.window);
    for (uint64_t s = 0; s < c.window; ++s) {
      EXPECT_EQ(m.can_send(), s < c.can_send_until) << c.window << " at " << s;
      EXPECT_EQ(m.available_window(), c.window - s);
      EXPECT_TRUE(m.on_packet_sent(packet(s), 0));
    }
    EXPECT_FALSE(m.can_send()) << c.window;
    EXPECT_EQ(m.available_window(), 0u);
    EXPECT_FALSE(m.on_packet_sent(packet(c.window), 0)) << "over the window";
    EXPECT_EQ(m.over_window_sends(), 1u);
    EXPECT_EQ(m.in_flight(), c.window + 1);
    EXPECT_EQ(m.available_window(), 0u);
    // Every packet, the oldest included, is still there to resend.
    const auto resent = m.collect_timeouts(51 * kMs);
    ASSERT_EQ(resent.size(), c.window + 1);
    EXPECT_EQ(resent.front()->sequence, 0u);
    // Acknowledgements open the window again.
    m.on_cumulative_ack(c.window + 1, 52 * kMs);
    EXPECT_EQ(m.available_window(), c.window);
    EXPECT_TRUE(m.can_send());
  }
}

// ---- selective acknowledgement event ------------------------------------------------------

TEST(SelectiveAck, EncodesLittleEndian) {
  const AckRange ranges[] = {{0x30, 0x40}, {0x10, 0x20}};
  const Bytes b = encode_selective_ack(0x0102030405060708, 5, ranges);
  ASSERT_EQ(b.size(), 48u);
  const uint8_t expect[48] = {8, 7, 6, 5, 4, 3, 2, 1, 5, 0, 0, 0, 0, 0, 0, 0, 0x30, 0, 0, 0, 0, 0, 0, 0,
                              0x40, 0, 0, 0, 0, 0, 0, 0, 0x10, 0, 0, 0, 0, 0, 0, 0, 0x20, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_TRUE(std::equal(b.begin(), b.end(), expect));
  auto d = decode_selective_ack(b.span());
  ASSERT_TRUE(d);
  EXPECT_EQ(d->stream_id, 0x0102030405060708u);
  EXPECT_EQ(d->cumulative, 5u);
  EXPECT_EQ(std::vector<AckRange>(d->ranges().begin(), d->ranges().end()),
            (std::vector<AckRange>{{0x30, 0x40}, {0x10, 0x20}}));

  std::vector<AckRange> many;
  for (uint64_t i = 0; i < 20; ++i) many.push_back({1000 - 10 * i, 1005 - 10 * i});
  EXPECT_EQ(encode_selective_ack(1, 0, many).size(), SELECTIVE_ACK_MAX_SIZE) << "at most 16 ranges written";
}

std::vector<uint8_t> layout(uint64_t cumulative, std::vector<AckRange> ranges, size_t extra = 0) {
  std::vector<uint8_t> out(16 + 16 * ranges.size() + extra);
  store_le<uint64_t>(out.data(), 9);
  store_le<uint64_t>(out.data() + 8, cumulative);
  for (size_t i = 0; i < ranges.size(); ++i) {
    store_le<uint64_t>(out.data() + 16 + 16 * i, ranges[i].start);
    store_le<uint64_t>(out.data() + 24 + 16 * i, ranges[i].end);
  }
  return out;
}

TEST(SelectiveAck, MalformedEventsRefused) {
  std::vector<AckRange> sixteen, seventeen;
  for (uint64_t i = 0; i < 17; ++i) (i < 16 ? sixteen : seventeen).push_back({1000 - 10 * i, 1005 - 10 * i});
  seventeen.insert(seventeen.begin(), sixteen.begin(), sixteen.end());
  struct Case {
    const char* what;
    std::vector<uint8_t> event;
    bool accepted;
  } cases[] = {
      {"descending, above the cumulative", layout(5, {{30, 40}, {10, 20}}), true},
      {"sixteen ranges", layout(5, sixteen), true},
      {"16 bytes: no range", layout(5, {}), false},
      {"25 bytes", std::vector<uint8_t>(25), false},
      {"40 bytes, not a multiple of 16", layout(5, {{10, 20}}, 8), false},
      {"288 bytes: seventeen ranges", layout(5, seventeen), false},
      {"empty range", layout(5, {{10, 10}}), false},
      {"inverted range", layout(5, {{20, 10}}), false},
      {"start at the cumulative", layout(5, {{5, 10}}), false},
      {"start below the cumulative", layout(50, {{10, 60}}), false},
      {"ascending", layout(5, {{10, 20}, {30, 40}}), false},
      {"adjacent", layout(5, {{20, 30}, {10, 20}}), false},
      {"overlapping", layout(5, {{15, 30}, {10, 20}}), false},
      {"empty input", {}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_selective_ack(c.event).has_value(), c.accepted) << c.what;
}

TEST(SelectiveAck, RandomInputNeverBreaksTheRules) {
  std::mt19937_64 rng(12);
  for (int i = 0; i < 20000; ++i) {
    std::vector<uint8_t> ev(rng() % 300);
    // Small values so that some inputs pass the range rules.
    for (auto& b : ev) b = static_cast<uint8_t>(rng() % 4 == 0 ? rng() : 0);
    if (ev.size() >= 16) ev[8] = 0;
    auto d = decode_selective_ack(ev);
    if (!d) continue;
    ASSERT_GE(d->ranges().size(), 1u);
    ASSERT_LE(d->ranges().size(), 16u);
    for (size_t k = 0; k < d->ranges().size(); ++k) {
      const AckRange& r = d->ranges()[k];
      ASSERT_LT(r.start, r.end);
      ASSERT_GT(r.start, d->cumulative);
      if (k > 0) {
        ASSERT_LT(r.end, d->ranges()[k - 1].start);
      }
    }
  }
}

// ---- both modes through the variant --------------------------------------------------------

TEST(FireAndForgetMode, AcceptsEverythingAndKeepsNothing) {
  auto mode = make_reliability_mode(false, 128);
  EXPECT_FALSE(is_reliable(mode));
  EXPECT_EQ(mode_name(mode), "fire-and-forget");
  auto& f = std::get<FireAndForgetMode>(mode);
  EXPECT_FALSE(f.arrived());
  EXPECT_TRUE(on_receive(mode, 3));
  EXPECT_TRUE(f.arrived());
  EXPECT_EQ(f.next_expected(), 0u);
  EXPECT_TRUE(on_receive(mode, 0));
  EXPECT_TRUE(on_receive(mode, 0));
  EXPECT_EQ(receive_position(mode), 1u);

  EXPECT_TRUE(on_packet_sent(mode, packet(0), 0));
  EXPECT_FALSE(has_unacked(mode));
  EXPECT_TRUE(can_send(mode));
  EXPECT_EQ(available_window(mode), std::nullopt);
  EXPECT_FALSE(loss_report(mode));
  EXPECT_FALSE(take_ack_due(mode));
  EXPECT_TRUE(on_nack(mode, 0, ~uint64_t{0}, 0).empty());
  EXPECT_TRUE(collect_timeouts(mode, UINT64_MAX).empty());
  EXPECT_EQ(cumulative_ack(mode), 0u);
  EXPECT_EQ(highest_acked(mode), std::nullopt);
  const AckRange r[] = {{1, 2}};
  EXPECT_EQ(on_selective_ack(mode, 5, r, 0), 0u);
  EXPECT_TRUE(ack_ranges(mode, 16).empty());
  EXPECT_FALSE(advance_receive_base(mode, 10));
  EXPECT_FALSE(has_receive_gaps(mode));
  on_reset(mode);
  EXPECT_EQ(receive_position(mode), std::nullopt);

  auto rel = make_reliability_mode(true, 128);
  EXPECT_TRUE(is_reliable(rel));
  EXPECT_EQ(mode_name(rel), "reliable");
  EXPECT_EQ(std::get<ReliableMode>(rel).window(), 128u);
  EXPECT_EQ(available_window(rel), 128u);
}

// A sender and a receiver over a link that loses every fifth packet (first
// sends only; retransmissions get through), driven by loss reports,
// selective acknowledgements and cumulative acknowledgements: everything
// arrives once, in order, and nothing stays in flight.
TEST(ReliabilityMode, RecoversFromLossEndToEnd) {
  auto tx = make_reliability_mode(true, 128);
  auto rx = make_reliability_mode(true, 128);
  constexpr uint64_t kTotal = 2000;
  std::vector<uint64_t> delivered;
  std::map<uint64_t, bool> held;  // out-of-order arrivals waiting for their turn
  uint64_t now = 0, next_seq = 0, sends = 0;
  const auto arrive = [&](uint64_t s) {
    if (!on_packet_received(rx, s)) return;
    held[s] = true;
    while (!held.empty() && held.begin()->first == delivered.size()) {
      delivered.push_back(held.begin()->first);
      held.erase(held.begin());
    }
  };
  for (int round = 0; round < 100000 && (delivered.size() < kTotal || has_unacked(tx)); ++round) {
    now += 1 * kMs;
    while (next_seq < kTotal && can_send(tx)) {
      const uint64_t s = next_seq++;
      on_packet_sent(tx, packet(s), now);
      if (++sends % 5 != 0) arrive(s);
    }
    const uint64_t ack = cumulative_ack(rx);
    const auto ranges = ack_ranges(rx, MAX_SELECTIVE_ACK_RANGES);
    // Through the wire layout, as the peer would read it.
    const Bytes ev = encode_selective_ack(7, ack, ranges);
    if (!ranges.empty()) {
      auto d = decode_selective_ack(ev.span());
      ASSERT_TRUE(d);
      on_ack_ranges(tx, d->cumulative, d->ranges(), now);
    } else {
      on_ack(tx, ack, now);
    }
    if (auto report = nack_report(rx))
      for (const auto& p : on_nack(tx, report->next_expected, report->missing, now)) arrive(p->sequence);
    for (const auto& p : take_due_retransmits(tx, now)) arrive(p->sequence);
  }
  ASSERT_EQ(delivered.size(), kTotal);
  for (uint64_t i = 0; i < kTotal; ++i) ASSERT_EQ(delivered[i], i);
  EXPECT_FALSE(has_unacked(tx));
  EXPECT_GT(std::get<ReliableMode>(tx).retransmissions(), 0u);
  EXPECT_EQ(std::get<ReliableMode>(tx).over_window_sends(), 0u);
}

}  // namespace reliability_test
}  // namespace zor::wire
