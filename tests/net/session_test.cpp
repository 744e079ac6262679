// The session layer without sockets: sorting, the receive state and its
// drop counters, the handshake gate's pacing, the timers' rules. Time is
// passed in as instants.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>

#include "crypto/x25519.h"
#include "net/session/handshake.h"
#include "net/session/handshake_gate.h"
#include "net/session/receive_loop.h"
#include "net/session/sorter.h"
#include "net/session/timers.h"
#include "net_test_util.h"
#include "rt/join.h"
#include "rt/runtime.h"
#include "wire/builder.h"
#include "wire/framing.h"
#include "wire/pool.h"
#include "wire/session_keys.h"
#include "support/handshake_keys.h"

namespace zor::net::session {
namespace session_test {

using ::zor::net::testing::loopback;

using zor::testing::handshake_keys;

BytesMut owned(std::span<const uint8_t> d) {
  BytesMut m(d.size());
  m.append(d);
  return m;
}

Bytes edited(const Bytes& b, size_t at, uint8_t x) {
  std::vector<uint8_t> v(b.begin(), b.end());
  v[at] ^= x;
  return Bytes::from_vector(std::move(v));
}

std::vector<uint8_t> header_bytes(const wire::ZorHeader& h, size_t total) {
  std::vector<uint8_t> v(std::max(total, wire::HEADER_LEN));
  h.encode(std::span<uint8_t, wire::HEADER_LEN>(v.data(), wire::HEADER_LEN));
  v.resize(total);
  return v;
}

TEST(SessionSorter, SortsByFirstByteLengthHeaderAndFlags) {
  auto with = [](auto edit, size_t total = wire::HEADER_LEN + wire::TAG_LEN) {
    wire::ZorHeader h;
    edit(h);
    return header_bytes(h, total);
  };
  struct Case {
    const char* what;
    std::vector<uint8_t> datagram;
    DatagramKind kind;
  } cases[] = {
      {"relay frame, empty payload", {0x10, 0, 0, 0, 7}, DatagramKind::RelayFrame},
      {"relay kind byte, 4 bytes", {0x10, 0, 0, 0}, DatagramKind::TooShort},
      {"empty", {}, DatagramKind::TooShort},
      {"67 bytes of header", with([](auto&) {}, wire::HEADER_LEN - 1), DatagramKind::TooShort},
      {"sealed", with([](auto&) {}), DatagramKind::Sealed},
      {"reliable sealed", with([](auto& h) { h.flags = wire::FLAG_RELIABLE; }), DatagramKind::Sealed},
      {"heartbeat", with([](auto& h) { h.flags = wire::FLAG_HEARTBEAT; }), DatagramKind::Heartbeat},
      {"handshake", with([](auto& h) { h.flags = wire::FLAG_HANDSHAKE; }), DatagramKind::Handshake},
      {"handshake wins over heartbeat",
       with([](auto& h) { h.flags = wire::FLAG_HANDSHAKE | wire::FLAG_HEARTBEAT; }), DatagramKind::Handshake},
      {"magic", with([](auto& h) { h.magic = 0x5A4E; }), DatagramKind::BadHeader},
      {"version", with([](auto& h) { h.version = 2; }), DatagramKind::BadHeader},
      {"payload_len", with([](auto& h) { h.payload_len = wire::MAX_PAYLOAD_LEN + 1; }), DatagramKind::BadHeader},
      {"event_count", with([](auto& h) { h.event_count = wire::MAX_EVENTS_PER_PACKET + 1; }), DatagramKind::BadHeader},
  };
  for (const auto& c : cases) EXPECT_EQ(sort_datagram(c.datagram).kind, c.kind) << c.what;
}

// Takes every packet it is given (or refuses all), keeping them.
struct RecordingHandler final : SessionHandler {
  bool on_packet(const wire::ZorHeader& h, wire::ReliabilityMode&, Bytes payload) override {
    packets.push_back({h.stream_id, wire::read_events(payload, h.event_count)});
    return accept;
  }
  struct Got {
    uint64_t stream;
    std::vector<Bytes> events;
  };
  void on_batch_end() override { ++batch_ends; }
  std::vector<Got> packets;
  bool accept = true;
  int batch_ends = 0;
};

TEST(SessionReceiver, OpensPacketsInPlaceAndCountsEveryDropByReason) {
  const auto [remote_keys, local_keys] = handshake_keys();
  const SocketAddr peer = loopback(4000);
  auto table = std::make_shared<SessionTable>();
  auto drops = std::make_shared<SessionDropCounters>();
  SessionReceiver rx(table, std::make_shared<HandshakeGate>(), drops);
  auto remote = wire::PacketPool::create(remote_keys.tx_key, remote_keys.session_id, 1);
  auto data = [&](uint64_t stream, uint64_t seq, std::vector<Bytes> events) {
    return *remote->acquire()->build(stream, seq, events, 0);
  };
  auto feed = [&](const Bytes& d, const SocketAddr& from) { return rx.handle(owned(d.span()), from, 0); };

  // Before the session is registered.
  EXPECT_FALSE(feed(data(3, 0, {Bytes::copy_from("early")}), peer));

  auto local = PeerSession::create(local_keys, PeerAddr::udp(peer), 1, false);
  auto handler = std::make_shared<RecordingHandler>();
  table->insert({local, handler});

  // A good packet: opened where it lies, its events slices of that memory.
  const Bytes good = data(3, 1, {Bytes::copy_from("a"), Bytes::copy_from("bc")});
  BytesMut buffer = owned(good.span());
  const uint8_t* memory = buffer.data();
  EXPECT_FALSE(rx.handle(std::move(buffer), peer, 0));
  ASSERT_EQ(handler->packets.size(), 1u);
  EXPECT_EQ(handler->packets[0].stream, 3u);
  ASSERT_EQ(handler->packets[0].events.size(), 2u);
  EXPECT_EQ(handler->packets[0].events[1].view(), "bc");
  EXPECT_EQ(handler->packets[0].events[0].data(), memory + wire::HEADER_LEN + wire::LENGTH_PREFIX_LEN);

  const Bytes heartbeat = wire::build_heartbeat(*remote);
  const std::vector<Bytes> dropped = {
      good,                                             // replay
      edited(data(3, 2, {Bytes::copy_from("x")}), 80, 1),  // tag
      [&] {                                             // one byte too long
        std::vector<uint8_t> v(good.begin(), good.end());
        v.push_back(0);
        return Bytes::from_vector(std::move(v));
      }(),
      edited(good, 24, 1),  // another session id
      Bytes::copy_from("short"),
      edited(good, 0, 1),                                     // magic
      Bytes::from_vector({0x10, 0, 0, 0, 1, 0xAA}),           // relay frame, no relay handler
      wire::PacketBuilder().build_handshake(std::vector<uint8_t>(48, 7)),  // nobody waits for handshakes
      edited(wire::build_heartbeat(*remote), 70, 1),          // forged heartbeat
  };
  for (const auto& d : dropped) EXPECT_FALSE(feed(d, peer));
  EXPECT_FALSE(feed(heartbeat, loopback(4001)));  // the right heartbeat from the wrong address
  EXPECT_EQ(handler->packets.size(), 1u);

  const uint64_t before = local->last_recv_ns.load();
  while (coarse_now_nanos() == before) {
  }
  EXPECT_FALSE(feed(heartbeat, peer));
  EXPECT_GT(local->last_recv_ns.load(), before);

  handler->accept = false;
  EXPECT_FALSE(feed(data(4, 0, {}), peer));
  EXPECT_TRUE(table->remove(local->session_id()));
  EXPECT_FALSE(feed(data(4, 1, {}), peer));

  SessionDropStats expected;
  expected.unknown_session = 3;  // before registration, wrong id, after removal
  expected.replay = 1;
  expected.failed_open = 3;  // tag, length, forged heartbeat
  expected.too_short = 1;
  expected.bad_header = 1;
  expected.unclaimed = 2;
  expected.wrong_source = 1;
  expected.refused_by_handler = 1;
  EXPECT_EQ(drops->snapshot(), expected);
}

// The end of a batch reaches each handler that took packets in it, once,
// and no other.
TEST(SessionReceiver, ABatchEndReachesTheHandlersThatTookPacketsOnce) {
  auto table = std::make_shared<SessionTable>();
  SessionReceiver rx(table, std::make_shared<HandshakeGate>(), std::make_shared<SessionDropCounters>());
  const auto [remote_a, local_a] = handshake_keys();
  const auto [remote_b, local_b] = handshake_keys();
  auto a = std::make_shared<RecordingHandler>(), b = std::make_shared<RecordingHandler>();
  table->insert({PeerSession::create(local_a, PeerAddr::udp(loopback(4000)), 1, false), a});
  table->insert({PeerSession::create(local_b, PeerAddr::udp(loopback(4001)), 1, false), b});
  auto pool_a = wire::PacketPool::create(remote_a.tx_key, remote_a.session_id, 1);
  auto pool_b = wire::PacketPool::create(remote_b.tx_key, remote_b.session_id, 1);
  uint64_t seq = 0;
  for (int i = 0; i < 3; ++i) rx.handle(owned(pool_a->acquire()->build(1, seq++, {}, 0)->span()), loopback(4000), 0);
  rx.handle(owned(wire::build_heartbeat(*pool_b).span()), loopback(4001), 0);  // no packet for b
  rx.end_batch();
  EXPECT_EQ(a->packets.size(), 3u);
  EXPECT_EQ(a->batch_ends, 1);
  EXPECT_EQ(b->batch_ends, 0);
  rx.end_batch();  // an empty batch tells nobody
  EXPECT_EQ(a->batch_ends, 1);
  rx.handle(owned(pool_b->acquire()->build(1, 0, {}, 0)->span()), loopback(4001), 0);
  rx.end_batch();
  EXPECT_EQ(a->batch_ends, 1);
  EXPECT_EQ(b->batch_ends, 1);
}

TEST(SessionReceiver, APeerCannotOpenStreamsWithoutBound) {
  const auto [remote_keys, local_keys] = handshake_keys();
  const SocketAddr peer = loopback(4000);
  auto table = std::make_shared<SessionTable>();
  auto drops = std::make_shared<SessionDropCounters>();
  constexpr size_t kStreams = 8;
  SessionReceiver rx(table, std::make_shared<HandshakeGate>(), drops, {}, kStreams);
  auto handler = std::make_shared<RecordingHandler>();
  table->insert({PeerSession::create(local_keys, PeerAddr::udp(peer), 1, true), handler});
  auto remote = wire::PacketPool::create(remote_keys.tx_key, remote_keys.session_id, 1);
  uint64_t seq = 0;
  for (uint64_t s = 0; s <= kStreams; ++s)
    rx.handle(owned(remote->acquire()->build(s * 1000, seq++, {}, wire::FLAG_RELIABLE)->span()), peer, 0);
  EXPECT_EQ(handler->packets.size(), kStreams);
  EXPECT_EQ(drops->snapshot().stream_limit, 1u);
  // Streams already open keep receiving.
  rx.handle(owned(remote->acquire()->build(0, seq++, {}, wire::FLAG_RELIABLE)->span()), peer, 0);
  EXPECT_EQ(handler->packets.size(), kStreams + 1);
}

// Feeds a reliable stream's receive state the stream sequence of each
// packet: a sequence it already holds comes back refused, so a receiver that
// lost the state between two packets shows up as a second acceptance.
struct SequenceHandler final : SessionHandler {
  bool on_packet(const wire::ZorHeader& h, wire::ReliabilityMode& stream, Bytes) override {
    accepted.push_back(wire::on_packet_received(stream, h.sequence));
    return true;
  }
  std::vector<bool> accepted;
};

TEST(SessionReceiver, KeepsAStreamsStateWhileOtherSessionsComeAndGoAndPicksUpEveryChange) {
  auto table = std::make_shared<SessionTable>();
  auto drops = std::make_shared<SessionDropCounters>();
  SessionReceiver rx(table, std::make_shared<HandshakeGate>(), drops);
  const SocketAddr peer = loopback(4100);
  const auto [remote_keys, local_keys] = handshake_keys();
  auto remote = wire::PacketPool::create(remote_keys.tx_key, remote_keys.session_id, 1);
  // Each packet takes the pool's next counter: fresh to the replay window.
  auto packet = [&](uint64_t stream_seq) {
    return owned(remote->acquire()->build(7, stream_seq, {}, wire::FLAG_RELIABLE)->span());
  };
  auto handler = std::make_shared<SequenceHandler>();
  table->insert({PeerSession::create(local_keys, PeerAddr::udp(peer), 1, true), handler});
  rx.handle(packet(0), peer, 0);

  // Other sessions, each with its own keys, installed one at a time: every
  // one is readable at once, and the first session's stream state stays.
  struct Other {
    std::shared_ptr<wire::PacketPool> pool;
    std::shared_ptr<SequenceHandler> handler = std::make_shared<SequenceHandler>();
  };
  std::vector<Other> others;
  auto add_other = [&](uint16_t port) {
    const auto [rk, lk] = handshake_keys();
    Other o{wire::PacketPool::create(rk.tx_key, rk.session_id, 1)};
    table->insert({PeerSession::create(lk, PeerAddr::udp(loopback(port)), 1, true), o.handler});
    return o;
  };
  for (uint16_t i = 0; i < 8; ++i) {
    others.push_back(add_other(static_cast<uint16_t>(5000 + i)));
    rx.handle(owned(others.back().pool->acquire()->build(1, 0, {}, wire::FLAG_RELIABLE)->span()),
              loopback(static_cast<uint16_t>(5000 + i)), 0);
    ASSERT_EQ(others.back().handler->accepted, std::vector<bool>{true}) << i;
  }
  rx.handle(packet(0), peer, 0);
  EXPECT_EQ(handler->accepted, (std::vector<bool>{true, false}));

  // More changes than the table journals: the receiver takes the whole
  // table, and still keeps the state of a session that stayed.
  for (size_t i = 0; i <= SessionTable::kJournal; ++i) {
    auto s = PeerSession::create(handshake_keys().second, PeerAddr::udp(loopback(6000)), 1, true);
    table->insert({s, std::make_shared<SequenceHandler>()});
    table->remove(s->session_id());
  }
  rx.handle(packet(0), peer, 0);
  rx.handle(packet(1), peer, 0);
  EXPECT_EQ(handler->accepted, (std::vector<bool>{true, false, false, true}));

  // A removed session is gone for the receiver; one installed again under
  // the same id starts with fresh stream state.
  ASSERT_TRUE(table->remove(local_keys.session_id));
  EXPECT_FALSE(rx.handle(packet(2), peer, 0));
  EXPECT_EQ(drops->snapshot().unknown_session, 1u);
  table->insert({PeerSession::create(local_keys, PeerAddr::udp(peer), 1, true), handler});
  rx.handle(packet(1), peer, 0);
  EXPECT_EQ(handler->accepted, (std::vector<bool>{true, false, false, true, true}));
}

TEST(HandshakeGate, AFloodFromManyAddressesNeverLocksOutAKnownPeer) {
  using Kind = HandshakeGate::Verdict::Kind;
  constexpr uint64_t kSecond = 1'000'000'000;
  const uint64_t t0 = 5 * kSecond;
  auto gate = std::make_shared<HandshakeGate>(wire::HandshakePacerConfig{}, t0);
  int taken = 0;
  auto registration = gate->listen([&](const Bytes&, const SocketAddr&) -> std::optional<HandshakeReply> {
    ++taken;
    return std::nullopt;
  });
  const SocketAddr configured = loopback(7000), completed = loopback(7001), stranger = loopback(7002);
  gate->set_configured_peer(configured);
  gate->note_completed(completed, t0);
  const Bytes msg = Bytes::copy_from("message 1");

  // 64 addresses, 5 datagrams each within one window: 320 against a shared
  // total of 256.
  int refused_shared = 0;
  for (int round = 0; round < 5; ++round)
    for (uint16_t a = 0; a < 64; ++a)
      if (gate->on_handshake(loopback(static_cast<uint16_t>(20000 + a)), msg, t0 + round * 1000 + a).kind ==
          Kind::PacedShared)
        ++refused_shared;
  EXPECT_EQ(refused_shared, 320 - 256);
  EXPECT_EQ(taken, 256);

  const uint64_t t1 = t0 + kSecond / 2;
  EXPECT_EQ(gate->on_handshake(stranger, msg, t1).kind, Kind::PacedShared);
  EXPECT_EQ(registration.last_paced_source(), stranger);
  // The known addresses are still answered, each within its own allowance
  // of 5 per window.
  for (const SocketAddr& known : {configured, completed}) {
    // (Admitted and offered to the responder, which answers none of them.)
    for (int i = 0; i < 5; ++i) EXPECT_EQ(gate->on_handshake(known, msg, t1 + i).kind, Kind::Unread);
    EXPECT_EQ(gate->on_handshake(known, msg, t1 + 5).kind, Kind::Paced);
  }
  EXPECT_EQ(taken, 266);

  // A new window lets the stranger in; a completion is forgotten in time.
  EXPECT_EQ(gate->on_handshake(stranger, msg, t0 + 2 * kSecond).kind, Kind::Unread);
  EXPECT_TRUE(gate->is_known(completed, t0 + kRecentHandshakeMemoryNs - 1));
  EXPECT_FALSE(gate->is_known(completed, t0 + kRecentHandshakeMemoryNs));
  EXPECT_TRUE(gate->is_known(configured, t0 + 10 * kRecentHandshakeMemoryNs));
}

TEST(HandshakeGate, InitiatorsTakeTheirPeersDatagramsAndAnAnswerIsRepeatedOnlyToItsPeer) {
  using Kind = HandshakeGate::Verdict::Kind;
  auto gate = std::make_shared<HandshakeGate>(wire::HandshakePacerConfig{}, 0);
  const SocketAddr peer = loopback(7100), other = loopback(7101);
  int taken = 0;
  {
    auto waiting = gate->wait_for(peer, [&](const Bytes&, const SocketAddr&) -> std::optional<HandshakeReply> {
      ++taken;
      return HandshakeReply{Bytes::copy_from("reply"), {}};
    });
    auto v = gate->on_handshake(peer, Bytes::copy_from("m2"), 1);
    EXPECT_EQ(v.kind, Kind::Taken);
    ASSERT_TRUE(v.reply);
    EXPECT_EQ(v.reply->datagram.view(), "reply");
    EXPECT_EQ(gate->on_handshake(other, Bytes::copy_from("m2"), 2).kind, Kind::Unclaimed);
  }
  // Registration gone: nobody takes the peer's datagrams any more.
  EXPECT_EQ(gate->on_handshake(peer, Bytes::copy_from("m2"), 3).kind, Kind::Unclaimed);
  EXPECT_EQ(taken, 1);

  gate->set_answer(Bytes::copy_from("m1"), Bytes::copy_from("answer"), peer);
  auto again = gate->on_handshake(peer, Bytes::copy_from("m1"), 4);
  EXPECT_EQ(again.kind, Kind::Repeated);
  ASSERT_TRUE(again.reply);
  EXPECT_EQ(again.reply->datagram.view(), "answer");
  EXPECT_EQ(gate->on_handshake(other, Bytes::copy_from("m1"), 5).kind, Kind::Unclaimed);
  EXPECT_EQ(gate->on_handshake(peer, Bytes::copy_from("another m1"), 6).kind, Kind::Unclaimed);
}

TEST(HandshakeGate, ANewerWaitDisplacesTheOlderAndItsDropLeavesTheNewerInPlace) {
  using Kind = HandshakeGate::Verdict::Kind;
  auto gate = std::make_shared<HandshakeGate>(wire::HandshakePacerConfig{}, 0);
  const SocketAddr peer = loopback(7110);
  int displaced = 0;
  std::vector<int> takers;
  auto taker = [&](int id) {
    return [&, id](const Bytes&, const SocketAddr&) -> std::optional<HandshakeReply> {
      takers.push_back(id);
      return std::nullopt;
    };
  };
  auto older = gate->wait_for(peer, taker(1), [&] { ++displaced; });
  EXPECT_EQ(displaced, 0);
  std::optional<HandshakeRegistration> newer(gate->wait_for(peer, taker(2), [&] { displaced += 10; }));
  EXPECT_EQ(displaced, 1);  // the older one heard of it, once
  EXPECT_EQ(gate->on_handshake(peer, Bytes::copy_from("m2"), 1).kind, Kind::Taken);
  { auto drop = std::move(older); }  // the displaced registration goes: the newer stays
  EXPECT_EQ(gate->on_handshake(peer, Bytes::copy_from("m2"), 2).kind, Kind::Taken);
  EXPECT_EQ(takers, (std::vector<int>{2, 2}));
  newer.reset();
  EXPECT_EQ(gate->on_handshake(peer, Bytes::copy_from("m2"), 3).kind, Kind::Unclaimed);
  EXPECT_EQ(displaced, 1);
}

TEST(HandshakeGate, RespondersBesideEachOtherAreOfferedAMessageUntilOneAnswers) {
  using Kind = HandshakeGate::Verdict::Kind;
  auto gate = std::make_shared<HandshakeGate>(wire::HandshakePacerConfig{}, 0);
  const SocketAddr a = loopback(7120), b = loopback(7121);
  std::vector<std::string> offered;
  // Each responder reads only the message meant for it.
  auto responder = [&](std::string mine) {
    return [&offered, mine](const Bytes& m, const SocketAddr&) -> std::optional<HandshakeReply> {
      offered.push_back(mine);
      if (m.view() != mine) return std::nullopt;
      return HandshakeReply{Bytes::copy_from("answer to " + mine), {}};
    };
  };
  auto first = gate->listen(responder("m1 for x"), HandshakeGate::Listen::Beside);
  auto second = gate->listen(responder("m1 for y"), HandshakeGate::Listen::Beside);
  auto v = gate->on_handshake(a, Bytes::copy_from("m1 for y"), 1);
  EXPECT_EQ(v.kind, Kind::Taken);
  ASSERT_TRUE(v.reply);
  EXPECT_EQ(v.reply->datagram.view(), "answer to m1 for y");
  EXPECT_EQ(offered, (std::vector<std::string>{"m1 for x", "m1 for y"}));
  // A message nobody reads is counted unread, without an answer.
  auto stray = gate->on_handshake(b, Bytes::copy_from("stray"), 2);
  EXPECT_EQ(stray.kind, Kind::Unread);
  EXPECT_FALSE(stray.reply);
  // A responder listening alone displaces every other.
  offered.clear();
  auto alone = gate->listen(responder("m1 for z"));
  EXPECT_FALSE(gate->on_handshake(b, Bytes::copy_from("m1 for x"), 3).reply);
  EXPECT_EQ(offered, (std::vector<std::string>{"m1 for z"}));
}

TEST(HandshakeGate, AnswersAreKeptPerPeerAddressAndBounded) {
  using Kind = HandshakeGate::Verdict::Kind;
  auto gate = std::make_shared<HandshakeGate>(wire::HandshakePacerConfig{}, 0);
  const SocketAddr a = loopback(7130), b = loopback(7131);
  gate->set_answer(Bytes::copy_from("m1 a"), Bytes::copy_from("answer a"), a);
  gate->set_answer(Bytes::copy_from("m1 b"), Bytes::copy_from("answer b"), b);
  // A's answer is still on record after B's was recorded.
  auto again = gate->on_handshake(a, Bytes::copy_from("m1 a"), 1);
  EXPECT_EQ(again.kind, Kind::Repeated);
  EXPECT_EQ(again.reply->datagram.view(), "answer a");
  EXPECT_EQ(gate->on_handshake(a, Bytes::copy_from("m1 b"), 2).kind, Kind::Unclaimed);
  // Beyond the bound the oldest answer goes first.
  for (uint16_t i = 0; i < HandshakeGate::kMaxAnswers - 1; ++i) {
    gate->set_answer(Bytes::copy_from("m"), Bytes::copy_from("r"), loopback(static_cast<uint16_t>(20000 + i)));
  }
  EXPECT_EQ(gate->on_handshake(a, Bytes::copy_from("m1 a"), 3).kind, Kind::Unclaimed);
  EXPECT_EQ(gate->on_handshake(b, Bytes::copy_from("m1 b"), 4).kind, Kind::Repeated);

  // An answer recorded again is the youngest: B, recorded over and over
  // (more often than the bound), outlives every address recorded once
  // after its first record, and the table stays within its bound.
  for (size_t i = 0; i < 3 * HandshakeGate::kMaxAnswers; ++i)
    gate->set_answer(Bytes::copy_from("m1 b"), Bytes::copy_from("answer b"), b);
  for (uint16_t i = 0; i < HandshakeGate::kMaxAnswers - 1; ++i)
    gate->set_answer(Bytes::copy_from("m"), Bytes::copy_from("r"), loopback(static_cast<uint16_t>(30000 + i)));
  EXPECT_EQ(gate->on_handshake(b, Bytes::copy_from("m1 b"), 5).kind, Kind::Repeated);
  EXPECT_EQ(gate->on_handshake(loopback(30000), Bytes::copy_from("m"), 6).kind, Kind::Repeated);
  gate->set_answer(Bytes::copy_from("m"), Bytes::copy_from("r"), loopback(40000));
  EXPECT_EQ(gate->on_handshake(b, Bytes::copy_from("m1 b"), 7).kind, Kind::Unclaimed);
  EXPECT_EQ(gate->on_handshake(loopback(30000), Bytes::copy_from("m"), 8).kind, Kind::Repeated);
}

TEST(SessionTimers, RetryPausesAndIdleTimeout) {
  struct Pause {
    uint64_t n, retries;
    std::optional<int64_t> ms;
  } pauses[] = {{1, 3, 100}, {2, 3, 200}, {3, 3, std::nullopt}, {1, 0, std::nullopt},
                {1, 1, std::nullopt}, {49, 100, 4900}, {60, 100, 5000}, {5000, 100000, 5000}};
  for (const auto& p : pauses) {
    auto got = handshake_retry_pause(p.n, p.retries);
    EXPECT_EQ(got ? std::optional<int64_t>(got->count()) : std::nullopt, p.ms) << p.n << "/" << p.retries;
    // The same with the step given explicitly.
    auto stepped = handshake_retry_pause(p.n, p.retries, Duration::from_millis(100));
    EXPECT_EQ(stepped ? std::optional<int64_t>(stepped->count() / 1'000'000) : std::nullopt, p.ms) << p.n;
  }
  // A shrunk step scales the pauses; a huge one stops at 5 s.
  EXPECT_EQ(handshake_retry_pause(2, 3, Duration::from_millis(1)), std::chrono::milliseconds(2));
  EXPECT_EQ(handshake_retry_pause(7, 8, Duration::max()), std::chrono::seconds(5));
  const Duration timeout = Duration::from_millis(100);
  struct Idle {
    uint64_t last, now;
    bool expired;
  } idles[] = {{1'000'000'000, 1'100'000'000, false}, {1'000'000'000, 1'100'000'001, true},
               {2'000'000'000, 1'000'000'000, false}};  // a clock that went back
  for (const auto& i : idles) EXPECT_EQ(idle_expired(i.last, i.now, timeout), i.expired) << i.now;
  EXPECT_FALSE(idle_expired(0, UINT64_MAX, Duration::max()));

  // A heartbeat sent on time keeps the beat; one sent late starts a new one
  // (no burst to catch up).
  using std::chrono::milliseconds;
  const SteadyClock::time_point t{std::chrono::seconds(100)};
  const Duration beat = Duration::from_millis(10);
  EXPECT_EQ(next_heartbeat(t, t, beat), t + milliseconds(10));
  EXPECT_EQ(next_heartbeat(t, t + milliseconds(25), beat), t + milliseconds(35));
  EXPECT_GT(next_heartbeat(t, t, Duration::max()), t + std::chrono::hours(24 * 365 * 29));
}

TEST(SessionTimers, RepeatGapsDoubleWithinAQuarterEitherWayAndDrawApart) {
  using std::chrono::nanoseconds;
  const Duration first = Duration::from_millis(250);
  // Nominal gaps 250 ms, 500 ms, 1 s, 2 s; each draw within +-25 %.
  const int64_t nominal_ms[] = {250, 500, 1000, 2000};
  std::vector<int64_t> seen;
  for (uint64_t random : {0ull, 1ull, 0x8000000000000000ull, ~0ull, 0x0123456789ABCDEFull}) {
    for (uint64_t k = 0; k < 4; ++k) {
      auto gap = handshake_repeat_gap(k, first, random);
      ASSERT_TRUE(gap.has_value());
      const int64_t n = nominal_ms[k] * 1'000'000;
      EXPECT_GE(gap->count(), n * 3 / 4) << k << " " << random;
      EXPECT_LT(gap->count(), n * 5 / 4) << k << " " << random;
      seen.push_back(gap->count());
    }
  }
  // The draws differ between initiators and between repeats: no two of
  // twenty are equal (nodes that started together drift apart).
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(std::adjacent_find(seen.begin(), seen.end()), seen.end());
  // Over many seeds the factors fill the range: some below 0.8, some above 1.2.
  int low = 0, high = 0;
  for (uint64_t r = 0; r < 1000; ++r) {
    const int64_t g = handshake_repeat_gap(0, Duration::from_millis(1000), r * 0x9E3779B97F4A7C15ull)->count();
    low += g < 800'000'000;
    high += g >= 1'200'000'000;
  }
  EXPECT_GT(low, 50);
  EXPECT_GT(high, 50);
  // The largest duration switches repeats off; a huge count saturates
  // instead of wrapping.
  EXPECT_FALSE(handshake_repeat_gap(0, Duration::max(), 7).has_value());
  EXPECT_GE(handshake_repeat_gap(1000, first, 7)->count(), nanoseconds(first.to_chrono()).count() << 19);
  EXPECT_GT(handshake_repeat_gap(63, Duration::from_secs(1'000'000), 7)->count(), 0);
}

// A responder reads message 1 whenever it listens: before its driver first
// runs, and while the driver pauses between attempts (an initiator retrying
// on the same timeout and pause would otherwise keep landing in the pause
// and never be read).
TEST(HandshakeResponder, ReadsMessageOneBeforeItsDriverRunsAndBetweenAttempts) {
  using Kind = HandshakeGate::Verdict::Kind;
  auto runtime = rt::Runtime::create(rt::RuntimeOptions{.worker_threads = 1});
  const auto server = crypto::StaticKeypair::generate();
  std::array<uint8_t, 32> raw{};
  raw.fill(0x52);
  const crypto::Key32 psk{std::span<const uint8_t, 32>(raw)};
  auto message_one = [&] {
    auto i = wire::NoiseHandshake::initiator(psk, server.public_key, {});
    auto m = i.write_message({});
    EXPECT_TRUE(m);
    return Bytes::copy_from(*m);
  };
  for (const bool driver_running : {false, true}) {
    SCOPED_TRACE(driver_running ? "driver past its first attempt" : "driver not yet run");
    auto gate = std::make_shared<HandshakeGate>();
    std::atomic<int> installs{0};
    // A first attempt that is over at once, then a pause of 200 ms before
    // the second: a running driver is almost always in the pause.
    const HandshakeAttempts attempts{Duration::from_millis(0), 2, Duration::from_millis(200)};
    auto task = start_responder(psk, server, attempts, gate, [&](const HandshakeOutcome&) { ++installs; });
    std::optional<rt::JoinHandle<Result<HandshakeOutcome, HandshakeError>>> driver;
    if (driver_running) driver.emplace(runtime->spawn(std::move(task)));
    const auto verdict = gate->on_handshake(loopback(4000), message_one(), monotonic_nanos());
    EXPECT_EQ(verdict.kind, Kind::Taken);
    EXPECT_TRUE(verdict.reply.has_value());
    EXPECT_EQ(installs.load(), 1);
    auto outcome = driver ? *runtime->block_on(driver->join()) : runtime->block_on(std::move(task));
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->peer, loopback(4000));
  }
}

}  // namespace session_test
}  // namespace zor::net::session
