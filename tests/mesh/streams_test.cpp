// The reliable-stream pieces closer than the road: the receive gate's
// verdicts and accounting behind the real session layer, the control arms'
// credit arithmetic and event checks, resets, tombstones, the support
// cache, the control packets' packing on the wire, and the stream inbox.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/endian.h"
#include "mesh/dispatch/dispatch.h"
#include "mesh/inbound.h"
#include "mesh/peer_table.h"
#include "mesh/streams/control_messages.h"
#include "mesh/streams/control_traffic.h"
#include "mesh/streams/receive_gate.h"
#include "mesh/streams/stream_control.h"
#include "mesh/streams/stream_inbox.h"
#include "net/peer_session.h"
#include "net/session/receive_loop.h"
#include "net/udp_transport.h"
#include "dispatch_test_util.h"
#include "node_test_util.h"
#include "support/wait.h"
#include "wire/header.h"
#include "wire/pool.h"

namespace zor::mesh::streams {
namespace streams_test {

using mesh::testing::events_of;
using mesh::testing::SessionPair;

const SocketAddr kPeer = SocketAddr::v4({127, 0, 0, 1}, 4000);
constexpr uint64_t kPeerNode = 77;
constexpr uint64_t kSec = 1'000'000'000;

// The local end of a session pair behind the real session layer, with the
// node's dispatch, the stream receive gate and a peer table that names the
// peer.
struct Receiving {
  explicit Receiving(bool reliable, uint64_t capacity = 1 << 16)
      : pair(net::PeerAddr::udp(kPeer), reliable),
        inbound(std::make_shared<Inbound>(4, 1, capacity)),
        peers(std::make_shared<PeerTable>(4)),
        control(std::make_shared<StreamControl>(4)),
        table(std::make_shared<net::session::SessionTable>()),
        drops(std::make_shared<net::session::SessionDropCounters>()),
        receiver(table, std::make_shared<net::session::HandshakeGate>(), drops) {
    control->peers = peers;
    inbound->streams = control;
    peers->sessions.insert(kPeerNode, SessionEntry{pair.local, net::PeerAddr::udp(kPeer), PeerPathKind::Direct});
    SessionHandlerParts parts{inbound, kPeerNode, pair.local, std::make_shared<StreamReceiveGate>(control, peers),
                              nullptr, nullptr};
    handler = std::make_shared<InboundSessionHandler>(std::move(parts));
    table->insert({pair.local, handler});
  }
  void feed(const Bytes& d) {
    BytesMut m(d.size());
    m.append(d.span());
    receiver.handle(std::move(m), kPeer, 0);
  }
  // A packet with header flags.
  Bytes flagged(uint64_t stream, uint64_t seq, const std::vector<Bytes>& events, uint8_t flags) {
    auto b = pair.remote->acquire();
    return *b->build(stream, seq, events, flags);
  }
  Bytes control_packet(uint16_t kind, const std::vector<Bytes>& events) {
    return pair.packet(CONTROL_STREAM_ID, next_control++, events, kind);
  }
  std::vector<std::string> delivered() {
    std::vector<std::string> out;
    for (auto& e : inbound->queues->poll(0, 1000).events) out.emplace_back(e.raw.view());
    return out;
  }

  SessionPair pair;
  std::shared_ptr<Inbound> inbound;
  std::shared_ptr<PeerTable> peers;
  std::shared_ptr<StreamControl> control;
  std::shared_ptr<net::session::SessionTable> table;
  std::shared_ptr<net::session::SessionDropCounters> drops;
  net::session::SessionReceiver receiver;
  std::shared_ptr<InboundSessionHandler> handler;
  uint64_t next_control = 0;
};

uint64_t wire_size(const std::vector<Bytes>& events) {
  uint64_t n = 84;
  for (const auto& e : events) n += e.size() + 4;
  return n;
}

TEST(StreamGate, HoldsAheadReleasesInOrderAndAccountsWhatItTakes) {
  Receiving r(true);
  const auto a = events_of({"a"}), b = events_of({"bb"}), c = events_of({"ccc"});
  r.feed(r.pair.packet(5, 0, a));
  r.feed(r.pair.packet(5, 2, c));  // ahead: held
  EXPECT_EQ(r.delivered(), (std::vector<std::string>{"a"}));
  // Held behind a hole: not yet credited to the sender.
  EXPECT_EQ(r.pair.local->find_stream(5)->rx_bytes_received(), wire_size(a));
  r.feed(r.pair.packet(5, 2, c));  // the same sequence again (fresh nonce): duplicate
  EXPECT_EQ(r.control->drops.get(StreamDrop::Duplicate), 1u);
  r.feed(r.pair.packet(5, 1, b));  // the gap fills: 1, then the held 2
  EXPECT_EQ(r.delivered(), (std::vector<std::string>{"bb", "ccc"}));

  auto st = r.pair.local->find_stream(5);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->rx_bytes_received(), wire_size(a) + wire_size(b) + wire_size(c));
  EXPECT_EQ(st->rx_seq(), 2u);
  EXPECT_EQ(st->receive_report().cumulative, 3u);
  EXPECT_FALSE(st->receive_report().loss);
  // One pending acknowledgement for the stream, with the latest count.
  auto pending = r.control->pending.take_all();
  ASSERT_EQ(pending.size(), 1u);
  const auto& ack = pending.begin()->second;
  EXPECT_EQ(pending.begin()->first.second, 5u);
  EXPECT_EQ(ack.received_bytes, st->rx_bytes_received());
  EXPECT_EQ(ack.addr, net::PeerAddr::udp(kPeer));
}

TEST(StreamGate, AGapIsPublishedAsALossReportWithItsRanges) {
  Receiving r(true);
  for (uint64_t s : {0, 2, 3, 6}) r.feed(r.pair.packet(1, s, events_of({"x"})));
  const auto report = r.pair.local->find_stream(1)->receive_report();
  EXPECT_EQ(report.cumulative, 1u);
  ASSERT_TRUE(report.loss);
  // 1 missing, then bit i for 2 + i: 4 and 5 missing (bits 2 and 3).
  EXPECT_EQ(*report.loss, (wire::LossReport{1, 0b1100}));
  const std::vector<wire::AckRange> ranges(report.ranges().begin(), report.ranges().end());
  EXPECT_EQ(ranges, (std::vector<wire::AckRange>{{6, 7}, {2, 4}}));
}

TEST(StreamGate, TheReorderLimitDropsWhatWouldHoldTooMuch) {
  Receiving r(true);
  const std::vector<Bytes> big = {Bytes::from_vector(std::vector<uint8_t>(8000, 'b'))};
  r.feed(r.pair.packet(1, 0, events_of({"first"})));
  // Sequence 1 is missing: 2..9 are held (8 x 8,004 bytes), the next would
  // take the held bytes past 65,536.
  for (uint64_t s = 2; s <= 10; ++s) r.feed(r.pair.packet(1, s, big));
  EXPECT_EQ(r.control->drops.get(StreamDrop::ReorderFull), 1u);
  EXPECT_EQ(r.handler->held_bytes(1), 8u * 8004);
  r.feed(r.pair.packet(1, 1, big));
  EXPECT_EQ(r.delivered().size(), 1u + 9u);
}

// A sender with the default 64 KiB window against the real receive gate,
// one packet of a long burst lost on its first send. Acknowledgements go
// back after every burst; a loss report only once the sender has stalled
// (the repair loop is slower than the acknowledgement flush). Credit may
// come back only for what was delivered in order: otherwise the sender
// keeps sending past the hole and the held packets overrun the reorder
// limit, so packets are dropped that the window had allowed.
TEST(StreamGate, AHoleLargerThanTheWindowLosesNothingAndIsRepairedByTheFirstLossReport) {
  Receiving r(true);
  SessionPair other(net::PeerAddr::udp(kPeer), true);
  const std::shared_ptr<net::PeerSession>& sender = other.local;
  constexpr uint64_t kStream = 1, kPackets = 400, kLost = 5;
  const std::vector<Bytes> body = {Bytes::from_vector(std::vector<uint8_t>(1000, 'p'))};
  const auto cost = static_cast<uint32_t>(wire_size(body));
  sender->ensure_stream(kStream, net::StreamSettings{.reliable = true});
  auto tx = sender->find_stream(kStream);
  ASSERT_TRUE(tx);

  bool lost_once = false;
  uint64_t loss_reports = 0, resent_lost_at_report = 0, delivered = 0, max_held = 0;
  for (int round = 0; round < 10'000 && delivered < kPackets; ++round) {
    uint64_t sent = 0;
    for (;;) {
      if (tx->tx_seq() >= kPackets) break;
      auto res = sender->try_reserve_stream_credit(kStream, cost);
      if (!res) break;
      res->credit.disarm();
      const uint64_t seq = res->sequence;
      tx->with_mode([&](wire::ReliabilityMode& m) {
        wire::on_packet_sent(m, wire::make_sent_packet(kStream, seq, body, wire::FLAG_RELIABLE), 0);
      });
      ++sent;
      if (seq == kLost && !lost_once) {
        lost_once = true;
        continue;
      }
      r.feed(r.pair.packet(kStream, seq, body));
      max_held = std::max(max_held, r.handler->held_bytes(kStream));
    }
    delivered += r.delivered().size();
    // The acknowledgement: credit and the cumulative position.
    auto rx = r.pair.local->find_stream(kStream);
    ASSERT_TRUE(rx);
    const auto report = rx->receive_report();
    for (const auto& [key, ack] : r.control->pending.take_all()) (void)tx->apply_credit_grant(ack.received_bytes);
    tx->with_mode([&](wire::ReliabilityMode& m) { wire::on_ack(m, report.cumulative, 0); });
    if (sent > 0 || !report.loss) continue;
    // Stalled with a hole: the loss report, answered at once.
    ++loss_reports;
    wire::PacketList resend;
    tx->with_mode([&](wire::ReliabilityMode& m) {
      resend = wire::on_nack(m, report.loss->next_expected, report.loss->missing, 0);
    });
    for (const auto& p : resend) {
      if (p->sequence == kLost && resent_lost_at_report == 0) resent_lost_at_report = loss_reports;
      r.feed(r.pair.packet(kStream, p->sequence, body));
    }
  }
  delivered += r.delivered().size();
  EXPECT_EQ(delivered, kPackets);
  EXPECT_EQ(r.control->drops.get(StreamDrop::ReorderFull), 0u);
  EXPECT_EQ(resent_lost_at_report, 1u);
  EXPECT_EQ(loss_reports, 1u);
  EXPECT_LE(max_held, uint64_t{net::StreamState::kReorderLimit});
  // Everything delivered was credited, and nothing more.
  EXPECT_EQ(r.pair.local->find_stream(kStream)->rx_bytes_received(), kPackets * cost);
}

TEST(StreamGate, ControlKindsAreNeitherAccountedNorHeldAndTheStreamCapHolds) {
  Receiving r(true);
  r.control->options.max_streams_per_session = 2;
  r.feed(r.pair.packet(1, 0, events_of({"a"})));
  r.feed(r.pair.packet(2, 0, events_of({"b"})));
  r.feed(r.pair.packet(3, 0, events_of({"c"})));  // a third stream: refused, counted
  EXPECT_EQ(r.control->drops.get(StreamDrop::StreamCap), 1u);
  EXPECT_FALSE(r.pair.local->find_stream(3));
  EXPECT_EQ(r.delivered(), (std::vector<std::string>{"a", "b"}));
  // A control kind on a real stream id passes the gate unaccounted.
  const uint64_t before = r.pair.local->find_stream(1)->rx_bytes_received();
  r.feed(r.pair.packet(1, 5, {encode_ack_event({9, 0, 0})}, SUBPROTOCOL_STREAM_ACK));
  EXPECT_EQ(r.pair.local->find_stream(1)->rx_bytes_received(), before);
  EXPECT_EQ(r.handler->held_count(), 0u);
}

TEST(StreamArms, AckCreditArithmetic) {
  Receiving r(false);
  // A stream with the default window: 65,536 charged empties it, 100 more
  // are deficit.
  r.pair.local->ensure_stream(9, net::StreamSettings{});
  r.pair.local->record_stream_send(9, 65536).disarm();
  r.pair.local->record_stream_send(9, 100).disarm();
  auto st = r.pair.local->find_stream(9);
  struct Case {
    uint64_t received;
    uint32_t credit;
    uint64_t deficit;
  } cases[] = {
      {60, 0, 40},           // 60 new bytes repay 60 of the deficit
      {160, 60, 0},          // 100 more: 40 repay, 60 return
      {160, 60, 0},          // a repeat returns nothing
      {50, 60, 0},           // an older count neither
      {1u << 30, 65536, 0},  // at most what was charged, never above the window
  };
  uint64_t grants = 0;
  for (const Case& c : cases) {
    r.feed(r.control_packet(SUBPROTOCOL_STREAM_ACK, {encode_ack_event({9, c.received, 0})}));
    EXPECT_EQ(st->tx_credit_remaining(), c.credit) << c.received;
    EXPECT_EQ(st->tx_credit_deficit(), c.deficit) << c.received;
    EXPECT_EQ(st->credit_grants_received(), ++grants);
  }
  // Without a window an ACK only counts.
  r.pair.local->ensure_stream(10, net::StreamSettings{.window_bytes = 0});
  r.feed(r.control_packet(SUBPROTOCOL_STREAM_ACK, {encode_ack_event({10, 5000, 0})}));
  EXPECT_EQ(r.pair.local->find_stream(10)->credit_grants_received(), 1u);
  EXPECT_EQ(r.pair.local->find_stream(10)->tx_credit_remaining(), 0u);
}

TEST(StreamArms, MalformedEventsAreSkippedOneByOne) {
  Receiving r(false);
  r.pair.local->ensure_stream(4, net::StreamSettings{});
  const Bytes ack = encode_ack_event({4, 0, 0});
  r.feed(r.control_packet(SUBPROTOCOL_STREAM_ACK,
                          {Bytes::from_vector(std::vector<uint8_t>(25, 0)), ack, encode_ack_event({404, 1, 0})}));
  EXPECT_EQ(r.pair.local->find_stream(4)->credit_grants_received(), 1u);
  EXPECT_EQ(r.control->drops.get(StreamDrop::BadControlEvent), 1u);
  EXPECT_EQ(r.control->drops.get(StreamDrop::UnknownStream), 1u);
  // ACK_RANGES: 16, 40 and 288 bytes, ascending and adjacent ranges.
  auto ranges = [](std::vector<uint64_t> words) {
    std::vector<uint8_t> v(words.size() * 8);
    for (size_t i = 0; i < words.size(); ++i) store_le<uint64_t>(v.data() + 8 * i, words[i]);
    return Bytes::from_vector(std::move(v));
  };
  r.feed(r.control_packet(SUBPROTOCOL_STREAM_ACK_RANGES,
                          {Bytes::from_vector(std::vector<uint8_t>(16, 0)), Bytes::from_vector(std::vector<uint8_t>(40, 0)),
                           Bytes::from_vector(std::vector<uint8_t>(288, 0)), ranges({4, 5, 10, 20, 30, 40}),
                           ranges({4, 5, 20, 30, 10, 20}), ranges({4, 5, 30, 40, 10, 20})}));
  EXPECT_EQ(r.control->drops.get(StreamDrop::BadControlEvent), 1u + 5u);
}

TEST(StreamArms, ANackPicksThePacketsToResendOncePerBase) {
  Receiving r(false);
  r.pair.local->ensure_stream(3, net::StreamSettings{.reliable = true});
  auto st = r.pair.local->find_stream(3);
  const Bytes ev[] = {Bytes::copy_from("e")};
  for (uint64_t s = 10; s < 15; ++s) {
    st->with_mode([&](wire::ReliabilityMode& m) { wire::on_packet_sent(m, wire::make_sent_packet(3, s, ev, 1), 0); });
  }
  auto retries = [&] {
    std::vector<unsigned> v;
    st->with_mode([&](wire::ReliabilityMode& m) {
      for (const auto& e : std::get<wire::ReliableMode>(m).in_flight_entries()) v.push_back(e.retries);
    });
    return v;
  };
  r.feed(r.control_packet(SUBPROTOCOL_STREAM_NACK, {encode_nack_event({3, 10, 0b101})}));
  EXPECT_EQ(retries(), (std::vector<unsigned>{1, 1, 0, 1, 0}));  // 10, 11 and 13
  r.feed(r.control_packet(SUBPROTOCOL_STREAM_NACK, {encode_nack_event({3, 10, 0b101})}));
  EXPECT_EQ(retries(), (std::vector<unsigned>{1, 1, 0, 1, 0}));  // already acted on
  // A stream closed a moment ago ignores control events.
  r.pair.local->mark_stream_closed(3, monotonic_nanos());
  r.feed(r.control_packet(SUBPROTOCOL_STREAM_NACK, {encode_nack_event({3, 12, 0})}));
  EXPECT_EQ(r.control->drops.get(StreamDrop::RecentlyClosed), 1u);
}

TEST(StreamArms, AResetStartsTheStreamOverAtItsNextPacket) {
  Receiving r(false);
  const uint8_t first = wire::FLAG_RELIABLE | 0x40;
  r.feed(r.flagged(6, 0, events_of({"0"}), first));
  r.feed(r.flagged(6, 2, events_of({"2"}), wire::FLAG_RELIABLE));  // held behind the gap at 1
  EXPECT_EQ(r.delivered(), (std::vector<std::string>{"0"}));
  EXPECT_EQ(r.handler->held_count(), 1u);
  EXPECT_EQ(r.pair.local->find_stream(6)->rx_bytes_received(), wire_size(events_of({"0"})));
  r.feed(r.control_packet(SUBPROTOCOL_STREAM_RESET, {encode_reset_event({6})}));
  EXPECT_EQ(r.handler->held_count(), 0u);
  // The skipped gap is counted.
  EXPECT_EQ(r.control->drops.get(StreamDrop::ResetGap), 1u);
  // What was held is given up and credited: the sender charged it.
  EXPECT_EQ(r.pair.local->find_stream(6)->rx_bytes_received(),
            wire_size(events_of({"0"})) + wire_size(events_of({"2"})));
  // The sender gave 1 up: delivery resumes from its next packet.
  r.feed(r.flagged(6, 7, events_of({"7"}), wire::FLAG_RELIABLE));
  r.feed(r.flagged(6, 8, events_of({"8"}), wire::FLAG_RELIABLE));
  EXPECT_EQ(r.delivered(), (std::vector<std::string>{"7", "8"}));
  EXPECT_EQ(r.pair.local->find_stream(6)->receive_report().cumulative, 9u);
}

TEST(StreamTombstones, RecentlyClosedForTwoSecondsThenSwept) {
  SessionPair pair(net::PeerAddr::udp(kPeer), false);
  auto& s = *pair.local;
  const uint64_t t = 100 * kSec;
  s.mark_stream_closed(1, t);
  s.mark_stream_closed(2, t);
  EXPECT_TRUE(s.stream_recently_closed(1, t + 1'900'000'000));
  EXPECT_TRUE(s.stream_recently_closed(1, t - 1));  // a close after now counts as recent
  EXPECT_FALSE(s.stream_recently_closed(1, t + 2 * kSec));
  EXPECT_EQ(s.tombstone_count(), 1u);  // the lookup removed it
  s.sweep_tombstones(t + 1'999'999'999);
  EXPECT_EQ(s.tombstone_count(), 1u);
  s.sweep_tombstones(t + 2 * kSec);
  EXPECT_EQ(s.tombstone_count(), 0u);
}

TEST(StreamAckRanges, SupportIsCachedForFiveWholeSeconds) {
  AckRangeSupport support(4);
  EXPECT_FALSE(support.supports(1, 0));  // no lookup installed: nobody
  std::atomic<int> asked{0};
  bool answer = true;
  support.set_lookup([&](uint64_t) {
    ++asked;
    return answer;
  });
  const uint64_t t = 1000 * kSec;
  EXPECT_TRUE(support.supports(2, t));
  answer = false;  // withdrawn meanwhile
  EXPECT_TRUE(support.supports(2, t + 4'900'000'000));
  EXPECT_TRUE(support.supports(2, t - kSec));  // dated after now: reused
  EXPECT_EQ(asked.load(), 1);
  EXPECT_FALSE(support.supports(2, t + 5 * kSec));
  EXPECT_EQ(asked.load(), 2);
}

class ControlPackets : public mesh::testing::NodeTest {};

TEST_F(ControlPackets, PackedAsTheSizeRuleAllowsOnConsecutiveSequences) {
  auto out = *net::UdpTransport::bind(rt->executor(), SocketAddr::v4({127, 0, 0, 1}, 0), 1 << 22, 1 << 22);
  auto in = *net::UdpTransport::bind(rt->executor(), SocketAddr::v4({127, 0, 0, 1}, 0), 1 << 22, 1 << 22);
  SessionPair pair(net::PeerAddr::udp(in->local_addr()), false);
  StreamControlStats stats;
  const net::DatagramSender sender{out, nullptr};
  auto send = [&](RoutePlan route, std::vector<Bytes> events, uint16_t kind) {
    wire::PooledBuilder builder = pair.local->pool().acquire();
    return run(send_control_events(route, sender, &*builder, pair.local, std::move(events), kind,
                                   *stats.counters_for(kind)));
  };
  struct Got {
    size_t len;
    wire::ZorHeader h;
    bool rt;
  };
  auto receive = [&](size_t n) {
    std::vector<Got> got;
    EXPECT_TRUE(zor::testing::wait_until([&] {
      while (auto d = in->try_recv_from()) {
        if (!*d) break;
        std::span<const uint8_t> bytes((*d)->data.data(), (*d)->data.size());
        const bool routed = bytes.size() > 2 && bytes[0] == 'R' && bytes[1] == 'T';
        if (routed) bytes = bytes.subspan(ROUTING_HEADER_LEN);
        got.push_back({(*d)->data.size(), wire::ZorHeader::decode(bytes.first<wire::HEADER_LEN>()), routed});
      }
      return got.size() >= n;
    }));
    return got;
  };
  const RoutePlan direct = RoutePlan::direct(net::PeerAddr::udp(in->local_addr()));

  // 290 ACK events: 289 and 1, on control sequences 0 and 1.
  std::vector<Bytes> acks(290, encode_ack_event({1, 2, 3}));
  EXPECT_EQ(send(direct, acks, SUBPROTOCOL_STREAM_ACK).size(), 2u);
  auto got = receive(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].h.event_count, 289);
  EXPECT_EQ(got[1].h.event_count, 1);
  EXPECT_EQ(got[0].h.sequence, 0u);
  EXPECT_EQ(got[1].h.sequence, 1u);
  EXPECT_EQ(got[0].h.stream_id, CONTROL_STREAM_ID);
  EXPECT_EQ(got[0].h.subprotocol, SUBPROTOCOL_STREAM_ACK);
  EXPECT_EQ(stats.snapshot().ack_packets_sent, 2u);
  EXPECT_EQ(stats.snapshot().acks_sent, 290u);

  // 675 RESET events fit one packet, 676 make two; nothing takes nothing.
  EXPECT_EQ(send(direct, std::vector<Bytes>(675, encode_reset_event({1})), SUBPROTOCOL_STREAM_RESET).size(), 1u);
  EXPECT_EQ(send(direct, std::vector<Bytes>(676, encode_reset_event({1})), SUBPROTOCOL_STREAM_RESET).size(), 2u);
  EXPECT_TRUE(send(direct, {}, SUBPROTOCOL_STREAM_RESET).empty());
  got = receive(3);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].h.event_count, 675);
  EXPECT_EQ(got[2].h.sequence, 4u);
  EXPECT_EQ(pair.local->next_control_sequence(), 5u);  // the empty list took none

  // Along a route: 18 bytes more, "RT" first, and 288 ACK events a packet.
  const RoutePlan routed = RoutePlan::routed(net::PeerAddr::udp(in->local_addr()), 99, 7);
  EXPECT_EQ(send(routed, std::vector<Bytes>(289, encode_ack_event({1, 2, 3})), SUBPROTOCOL_STREAM_ACK).size(), 2u);
  got = receive(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_TRUE(got[0].rt);
  EXPECT_EQ(got[0].h.event_count, 288);
  EXPECT_EQ(got[0].len, ROUTING_HEADER_LEN + wire::HEADER_LEN + 288 * 28 + wire::TAG_LEN);
}

TEST(StreamInbox, TimeoutsCloseAndDrain) {
  StreamInbox inbox(2);
  EXPECT_FALSE(inbox.recv(0, 0));  // nothing queued, no wait
  inbox.on_stream_data({Bytes::copy_from("a"), 1, 5});
  inbox.on_stream_data({Bytes::copy_from("b"), 1, 5});
  EXPECT_FALSE(inbox.has_room(1, 1, false));
  EXPECT_TRUE(inbox.has_room(1, 1, true));  // reliable: held back by credit, not capacity
  EXPECT_EQ(inbox.pending(), 2u);
  EXPECT_EQ(inbox.recv(0, 0)->payload.view(), "a");
  inbox.close();
  EXPECT_FALSE(inbox.recv(10, 0));             // closed: nothing, at once
  EXPECT_EQ(inbox.try_recv()->payload.view(), "b");  // still drained
  EXPECT_FALSE(inbox.try_recv());

  // A deadline beyond the clock's range waits without limit: until the
  // sending side goes.
  StreamInbox open(1);
  std::thread t([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    open.detach_senders();
  });
  EXPECT_FALSE(open.recv(UINT64_MAX, 999'999'999));
  t.join();
  EXPECT_TRUE(open.has_room(5, 5, false));  // an empty inbox takes any one packet
}

}  // namespace streams_test
}  // namespace zor::mesh::streams

namespace zor::mesh::streams {
namespace streams_test {

PendingStreamAck ack_of(uint64_t received) { return PendingStreamAck{nullptr, received, net::PeerAddr{}}; }

// The flush loop is woken once per receive-loop batch, at its end; records
// made elsewhere wake at once; never while a wake is outstanding, and again
// once the loop has taken the table.
TEST(PendingStreamAcks, WakesAtABatchsEndAndNotWhileAWakeIsOutstanding) {
  PendingStreamAcks acks;
  acks.record(1, 0, ack_of(0), AckWake::AtBatchEnd);
  EXPECT_EQ(acks.wakes_given(), 0u);  // deferred to the batch's end
  acks.end_receive_batch();
  EXPECT_EQ(acks.wakes_given(), 1u);
  EXPECT_EQ(acks.take_all().size(), 1u);
  for (uint64_t i = 1; i < 10; ++i) acks.record(1, i, ack_of(i), AckWake::AtBatchEnd);
  EXPECT_EQ(acks.wakes_given(), 1u);
  acks.end_receive_batch();
  EXPECT_EQ(acks.wakes_given(), 2u) << "one wake for the whole batch";
  acks.end_receive_batch();  // nothing recorded since
  EXPECT_EQ(acks.wakes_given(), 2u);
  acks.record(2, 0, ack_of(5));  // outstanding wake: the pass to come reads it
  acks.record(2, 1, ack_of(6), AckWake::AtBatchEnd);
  acks.record(2, 2, ack_of(7), AckWake::AtBatchEnd);
  acks.end_receive_batch();
  EXPECT_EQ(acks.wakes_given(), 2u);
  EXPECT_EQ(acks.take_all().size(), 12u);
  acks.record(3, 0, ack_of(7));  // after the pass took the table: a new wake
  EXPECT_EQ(acks.wakes_given(), 3u);
}

// Producers on several threads (some as receive loops ending batches, some
// as consumers returning credit) against a flush loop that sleeps on the
// signal alone, with no timeout: every record is taken (a lost wake-up
// leaves records behind and the loop asleep).
TEST(PendingStreamAcks, NoRecordIsLeftBehindByAFlushLoopThatSleepsOnTheSignal) {
  auto runtime = rt::Runtime::create(rt::RuntimeOptions{.worker_threads = 2});
  PendingStreamAcks acks;
  constexpr int kThreads = 4, kRecords = 5000;
  std::atomic<uint64_t> taken{0};
  std::atomic<bool> stop{false};
  auto flush = runtime->spawn([](PendingStreamAcks* acks, std::atomic<uint64_t>* taken,
                                 std::atomic<bool>* stop) -> rt::Task<void> {
    while (!stop->load()) {
      co_await acks->kick.notified();
      for (auto& [key, ack] : acks->take_all()) taken->fetch_add(ack.received_bytes);
    }
  }(&acks, &taken, &stop));
  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t) {
    producers.emplace_back([&, t] {
      const AckWake wake = t % 2 == 0 ? AckWake::AtBatchEnd : AckWake::Now;
      for (int i = 0; i < kRecords; ++i) {
        // Distinct keys, so no record replaces another: each counts 1.
        acks.record(static_cast<uint64_t>(t), static_cast<uint64_t>(i), ack_of(1), wake);
        if (wake == AckWake::AtBatchEnd && i % 7 == 6) acks.end_receive_batch();
      }
      acks.end_receive_batch();
    });
  }
  for (auto& p : producers) p.join();
  EXPECT_TRUE(zor::testing::wait_until([&] { return taken.load() == uint64_t{kThreads} * kRecords; }))
      << taken.load() << " of " << kThreads * kRecords << " taken";
  EXPECT_LT(acks.wakes_given(), uint64_t{kThreads} * kRecords);
  stop.store(true);
  acks.wake();
  (void)runtime->block_on(flush.join());
}

// One receiver sleeping on the inbox against pushers on several threads:
// every message arrives, whatever the interleaving of pushes and sleeps.
TEST(StreamInbox, ASleepingReceiverGetsEveryMessageFromSeveralPushers) {
  StreamInbox inbox(1 << 20);
  constexpr int kThreads = 4, kMessages = 5000;
  std::vector<std::thread> pushers;
  for (int t = 0; t < kThreads; ++t) {
    pushers.emplace_back([&] {
      for (int i = 0; i < kMessages; ++i) {
        inbox.on_stream_data({Bytes::copy_from("x"), 1, 5});
        if (i % 64 == 0) std::this_thread::yield();
      }
    });
  }
  int got = 0;
  while (got < kThreads * kMessages) {
    if (!inbox.recv(30, 0)) break;  // a lost wake-up ends here after 30 s
    ++got;
  }
  for (auto& p : pushers) p.join();
  EXPECT_EQ(got, kThreads * kMessages);
}

}  // namespace streams_test
}  // namespace zor::mesh::streams
