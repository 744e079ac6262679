#include "bus/link_adapter.h"

#include <sys/socket.h>
#include <unistd.h>

#include "bus/adapter_factory.h"
#include "link_test_util.h"

namespace zor::bus {
namespace link_adapter_test {

using namespace zor::bus::link_testing;

TEST_F(LinkTest, BeforeInit) {
  auto a = make(base_config(LinkRole::Responder));
  EXPECT_EQ(a->name(), "zor");
  EXPECT_TRUE(run(a->flush()));
  EXPECT_FALSE(run(a->is_healthy()));
  auto r = run(a->on_batch(batch_of({"x"})));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "connection error: not connected");
  auto p = run(a->poll_shard(0, std::nullopt, 10));
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->events.empty());
  EXPECT_FALSE(p->next_id);
  EXPECT_FALSE(p->has_more);
}

TEST_F(LinkTest, TheFactoryBuildsTheLinkAndChecksItsRules) {
  auto ok = make_adapter(AdapterConfig::zor(base_config(LinkRole::Initiator)));
  ASSERT_TRUE(ok);
  EXPECT_EQ((*ok)->name(), "zor");
  LinkConfig bad = base_config(LinkRole::Responder);
  bad.static_keypair.reset();
  auto r = make_adapter(AdapterConfig::zor(bad));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "fatal error: invalid config: responder requires static_keypair");
}

TEST_F(LinkTest, APairCarriesEventsBothWays) {
  auto [responder, initiator] = pair(base_config(LinkRole::Responder), base_config(LinkRole::Initiator));
  const auto bound = initiator->local_addr();
  EXPECT_TRUE(run(initiator->init()));  // a second init does nothing
  EXPECT_EQ(initiator->local_addr()->port, bound->port);
  EXPECT_EQ(initiator->running_tasks(), 2u);
  EXPECT_TRUE(run(initiator->is_healthy()));

  ASSERT_TRUE(run(initiator->on_batch(batch_of({"a", "b"}, 0))));
  ASSERT_TRUE(run(initiator->on_batch(batch_of({"c"}, 0))));
  auto got = poll_n(responder, 3);
  EXPECT_EQ(raws(got), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(ids(got), (std::vector<std::string>{"0:0", "0:1", "1:0"}));
  EXPECT_EQ(got[0].insertion_ts, 0u);  // the sender's packet sequence
  EXPECT_EQ(got[2].insertion_ts, 1u);

  ASSERT_TRUE(run(responder->on_batch(batch_of({"back"}, 3))));
  EXPECT_EQ(raws(poll_n(initiator, 1)), (std::vector<std::string>{"back"}));

  EXPECT_TRUE(run(responder->shutdown()));
  EXPECT_EQ(responder->running_tasks(), 0u);
  EXPECT_FALSE(run(responder->is_healthy()));
  // What was stored stays readable after shutdown; a restart is refused.
  EXPECT_EQ(poll_n(responder, 3).size(), 3u);
  auto again = run(responder->init());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().display(), "adapter is shut down");
}

TEST_F(LinkTest, EventsFromSeveralSenderShardsKeepDistinctPositions) {
  // The receiver's one shard takes the packets of several sender streams,
  // whose sequence numbers overlap: positions must still be unique and
  // ordered, or a cursor would skip events of the slower stream.
  auto [responder, initiator] = pair(base_config(LinkRole::Responder), base_config(LinkRole::Initiator));
  ASSERT_TRUE(run(initiator->on_batch(batch_of({"s0-a"}, 0))));
  ASSERT_TRUE(run(initiator->on_batch(batch_of({"s0-b"}, 0))));
  ASSERT_TRUE(run(initiator->on_batch(batch_of({"s1-a"}, 1))));
  auto first = poll_n(responder, 3);
  auto page = run(responder->poll_shard(0, first[1].id, 10));
  ASSERT_TRUE(page);
  EXPECT_EQ(raws(page->events), (std::vector<std::string>{"s1-a"}));
}

TEST_F(LinkTest, BatchesArePackedIntoFullPackets) {
  struct Case {
    std::vector<size_t> sizes;
    uint64_t packets;
  } cases[] = {
      {{4000, 4000, 4000}, 2},
      {std::vector<size_t>(2027, 0), 1},
      {std::vector<size_t>(2028, 0), 2},
      {{wire::MAX_EVENT_LEN}, 1},
      {{}, 0},
  };
  auto [responder, initiator] = pair(base_config(LinkRole::Responder), base_config(LinkRole::Initiator));
  uint16_t shard = 0;
  size_t received = 0;
  for (const auto& c : cases) {
    std::vector<std::string> payloads;
    for (size_t s : c.sizes) payloads.emplace_back(s, 'x');
    ASSERT_TRUE(run(initiator->on_batch(batch_of(payloads, shard))));
    EXPECT_EQ(initiator->session()->stream_state(shard)->tx_seq(), c.packets) << c.sizes.size();
    received += c.sizes.size();
    ++shard;
  }
  EXPECT_EQ(poll_n(responder, received).size(), received);
}

TEST_F(LinkTest, AnOversizedEventIsRefusedAndTheRestOfItsBatchIsSent) {
  auto [responder, initiator] = pair(base_config(LinkRole::Responder), base_config(LinkRole::Initiator));
  auto r = run(initiator->on_batch(batch_of({"before", std::string(9000, 'z'), "after"})));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, AdapterError::Kind::Serialization);
  EXPECT_FALSE(r.error().retryable());
  EXPECT_EQ(r.error().display(),
            "serialization error: event of 9000 bytes does not fit one packet (largest event: 8104 bytes)");
  EXPECT_EQ(initiator->stats().oversized_events_refused, 1u);
  EXPECT_EQ(raws(poll_n(responder, 2)), (std::vector<std::string>{"before", "after"}));
}

TEST_F(LinkTest, PollsKeepEventsUntilACursorPassesThem) {
  auto [responder, initiator] = pair(base_config(LinkRole::Responder), base_config(LinkRole::Initiator));
  ASSERT_TRUE(run(initiator->on_batch(batch_of({"e0", "e1", "e2", "e3"}))));
  poll_n(responder, 4);

  auto none = run(responder->poll_shard(0, std::nullopt, 0));
  EXPECT_TRUE(none->events.empty());
  EXPECT_TRUE(none->has_more);
  auto p1 = run(responder->poll_shard(0, std::nullopt, 2));
  EXPECT_EQ(ids(p1->events), (std::vector<std::string>{"0:0", "0:1"}));
  EXPECT_EQ(p1->next_id, "0:1");
  EXPECT_TRUE(p1->has_more);
  // A consumer whose page was cut at 0:0 gets 0:1 again.
  auto p2 = run(responder->poll_shard(0, std::string("0:0"), 10));
  EXPECT_EQ(ids(p2->events), (std::vector<std::string>{"0:1", "0:2", "0:3"}));
  EXPECT_FALSE(p2->has_more);
  // Once passed, events are gone for good.
  auto p3 = run(responder->poll_shard(0, std::string("0:3"), 10));
  EXPECT_TRUE(p3->events.empty());
  EXPECT_FALSE(p3->next_id);
  auto p4 = run(responder->poll_shard(0, std::nullopt, 10));
  EXPECT_TRUE(p4->events.empty());
  // A shard that never received anything.
  EXPECT_TRUE(run(responder->poll_shard(7, std::nullopt, 10))->events.empty());
}

TEST(LinkEventIds, ParseAndOrder) {
  struct Case {
    const char* id;
    std::optional<std::pair<uint64_t, uint64_t>> parsed;
  } cases[] = {
      {"7:3", std::pair<uint64_t, uint64_t>{7, 3}},
      {"+7:+3", std::pair<uint64_t, uint64_t>{7, 3}},
      {"18446744073709551615:0", std::pair<uint64_t, uint64_t>{UINT64_MAX, 0}},
      {"18446744073709551616:0", std::nullopt},
      {"7", std::nullopt},
      {":3", std::nullopt},
      {"7:", std::nullopt},
      {"7:3:1", std::nullopt},
      {"+:3", std::nullopt},
      {"-7:3", std::nullopt},
      {"++7:3", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_event_id(c.id), c.parsed) << c.id;
  EXPECT_TRUE(event_id_after("7:10", "7:9"));  // numbers, not text
  EXPECT_TRUE(event_id_after("8:0", "7:9"));
  EXPECT_FALSE(event_id_after("7:9", "7:9"));
  EXPECT_TRUE(event_id_after("x", "7:9"));  // text order when one does not parse
  EXPECT_FALSE(event_id_after("7:9", "x"));
  EXPECT_TRUE(event_id_after("ab", "a"));
}

// ---- the receive path, against a hand-driven peer -----------------------

class LinkReceiveTest : public LinkTest {
 protected:
  void SetUp() override {
    LinkConfig c = base_config(LinkRole::Responder);
    c.num_shards = 4;
    adapter = make(c);
    auto pending = start_init(adapter);
    target = *adapter->local_addr();
    peer.connect(target);
    ASSERT_TRUE(finish(pending));
  }
  // Sends `bad` datagrams, then a marker packet; once the marker is stored
  // every datagram before it has been handled (one socket, in order).
  std::vector<StoredEvent> after_marker(const std::vector<Bytes>& datagrams, uint64_t marker_seq) {
    for (const auto& d : datagrams) peer.send(d, target);
    peer.send(peer.data_packet(3, marker_seq, {"marker"}), target);
    std::vector<StoredEvent> got;
    EXPECT_TRUE(wait_until([&] {
      got = run(adapter->poll_shard(3, std::nullopt, 1000))->events;
      return !got.empty() && got.back().raw.view() == "marker";
    }));
    return got;
  }

  std::shared_ptr<LinkAdapter> adapter;
  SocketAddr target;
  ManualPeer peer{*rt};
};

TEST_F(LinkReceiveTest, StreamsMapToShardsAndIdsCountPackets) {
  peer.send(peer.data_packet(5, 7, {"a", "b"}), target);
  auto got = poll_n(adapter, 2, 1);  // 5 mod 4
  EXPECT_EQ(ids(got), (std::vector<std::string>{"0:0", "0:1"}));
  EXPECT_EQ(got[0].insertion_ts, 7u);
  EXPECT_EQ(got[1].shard_id, 1);
  EXPECT_FALSE(got[0].dedup_id);
}

TEST_F(LinkReceiveTest, ForgedReplayedAndMisshapenDatagramsAreDropped) {
  const Bytes good = peer.data_packet(3, 0, {"good"});
  auto with = [&](const Bytes& p, auto edit) {
    std::vector<uint8_t> v(p.begin(), p.end());
    edit(v);
    return Bytes::copy_from(v);
  };
  const Bytes other_session = [&] {
    auto v = std::vector<uint8_t>(good.begin(), good.end());
    v[24] ^= 1;  // session_id
    return Bytes::copy_from(v);
  }();
  std::vector<Bytes> datagrams = {
      good,
      good,  // replayed
      with(peer.data_packet(3, 1, {"flipped"}), [](auto& v) { v[80] ^= 1; }),
      with(peer.data_packet(3, 2, {"short"}), [](auto& v) { v.pop_back(); }),
      with(peer.data_packet(3, 3, {"long"}), [](auto& v) { v.push_back(0); }),
      with(peer.data_packet(3, 4, {"counter"}), [](auto& v) { v[16] ^= 1; }),
      other_session,
      Bytes::copy_from(std::string_view("not a packet")),
      with(peer.data_packet(3, 5, {"byte6"}), [](auto& v) { v[6] = 0x7F; }),  // not authenticated: accepted
  };
  auto got = after_marker(datagrams, 6);
  EXPECT_EQ(raws(got), (std::vector<std::string>{"good", "byte6", "marker"}));
  // Each drop is counted under its reason.
  const net::session::SessionDropStats dropped = adapter->stats().dropped;
  EXPECT_EQ(dropped.replay, 1u);
  EXPECT_EQ(dropped.failed_open, 4u);  // flipped, short, long, counter
  EXPECT_EQ(dropped.unknown_session, 1u);
  EXPECT_EQ(dropped.too_short, 1u);
}

TEST_F(LinkReceiveTest, AReliableStreamKeepsDeliveringAfterALostPacket) {
  // A reliable receiver: sequence 0 never arrives (the link never
  // retransmits), then 200 packets follow.
  LinkConfig c = base_config(LinkRole::Responder);
  c.reliability = LinkReliability::Full;
  adapter = make(c);
  auto pending = start_init(adapter);
  target = *adapter->local_addr();
  ManualPeer p2(*rt);
  p2.connect(target);
  ASSERT_TRUE(finish(pending));
  for (uint64_t s = 1; s <= 200; ++s) p2.send(p2.data_packet(0, s, {std::to_string(s)}, wire::FLAG_RELIABLE), target);
  EXPECT_EQ(poll_n(adapter, 200).size(), 200u);
}

TEST_F(LinkReceiveTest, StoredSmallPacketsGiveTheirReceiveBlocksBack) {
  // Four times as many small packets as the pool keeps idle blocks, all left
  // stored (no cursor passes them). Each would pin a block if its payload
  // were kept in place, and the pool would then make a block per datagram.
  constexpr uint64_t kPackets = 4 * net::RECV_POOL_KEEP;
  std::vector<std::string> sent;
  for (uint64_t s = 0; s < kPackets; ++s) {
    std::string a = "event " + std::to_string(s);
    std::string b(static_cast<size_t>(s % 97), static_cast<char>('a' + s % 26));
    peer.send(peer.data_packet(1, s, {a, b}), target);
    sent.push_back(a);
    sent.push_back(b);
  }
  const auto got = poll_n(adapter, sent.size(), 1);
  EXPECT_EQ(raws(got), sent);
  EXPECT_LE(adapter->stats().receive_blocks_made, net::RECV_POOL_KEEP);
  // Still stored: a second poll from the start reads them all again.
  EXPECT_EQ(raws(run(adapter->poll_shard(1, std::nullopt, sent.size() + 1))->events), sent);
}

TEST_F(LinkReceiveTest, DataPacketsCarryTheReliableFlagOfTheSetting) {
  for (auto [setting, flags] : {std::pair{LinkReliability::None, 0}, std::pair{LinkReliability::Light, 1},
                                std::pair{LinkReliability::Full, 1}}) {
    LinkConfig c = base_config(LinkRole::Responder);
    c.reliability = setting;
    auto a = make(c);
    auto pending = start_init(a);
    ManualPeer p(*rt);
    p.connect(*a->local_addr());
    ASSERT_TRUE(finish(pending));
    ASSERT_TRUE(run(a->on_batch(batch_of({"x"}, 2))));
    auto d = p.receive_non_heartbeat();
    ASSERT_TRUE(d);
    auto parsed = wire::ZorHeader::parse(d->data);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->header.flags, flags);
    EXPECT_EQ(parsed->header.stream_id, 2u);
    EXPECT_EQ(parsed->header.sequence, 0u);
  }
}

TEST_F(LinkReceiveTest, AHeartbeatGoesOutAtOnceAndKeepsAnIdleSessionHealthy) {
  LinkConfig c = base_config(LinkRole::Responder);
  c.heartbeat_interval = Duration::from_millis(20);
  c.session_timeout = Duration::from_millis(300);
  auto a = make(c);
  auto pending = start_init(a);
  ManualPeer p(*rt);
  p.connect(*a->local_addr());
  ASSERT_TRUE(finish(pending));
  auto hb = p.receive();
  ASSERT_TRUE(hb);
  auto parsed = wire::ZorHeader::parse(hb->data);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->header.flags, wire::FLAG_HEARTBEAT);
  EXPECT_EQ(hb->data.size(), 84u);
  EXPECT_TRUE(p.session->rx().verify_heartbeat(parsed->header, parsed->payload));

  // The peer answers with heartbeats of its own: the session stays healthy
  // well past the timeout without any event.
  const uint64_t start = coarse_now_nanos();
  while (coarse_now_nanos() - start < 1'000'000'000) {
    p.send(wire::build_heartbeat(p.session->pool()), *a->local_addr());
    ASSERT_TRUE(p.receive());
  }
  EXPECT_TRUE(run(a->is_healthy()));
  EXPECT_GT(a->heartbeats_sent(), 10u);
}

TEST_F(LinkReceiveTest, ASilentPeerTimesTheSessionOutForGood) {
  LinkConfig c = base_config(LinkRole::Responder);
  c.heartbeat_interval = Duration::from_millis(10);
  c.session_timeout = Duration::from_millis(100);
  auto a = make(c);
  auto pending = start_init(a);
  ManualPeer p(*rt);
  p.connect(*a->local_addr());
  ASSERT_TRUE(finish(pending));
  EXPECT_TRUE(wait_until([&] { return !run(a->is_healthy()); }));
  EXPECT_FALSE(a->session()->active.load());
  // The heartbeat task ends at its next tick; the receive task stays.
  EXPECT_TRUE(wait_until([&] { return a->running_tasks() == 1; }));
  // A packet now is still stored, but nothing restores the session.
  p.send(p.data_packet(0, 0, {"late"}), *a->local_addr());
  EXPECT_EQ(raws(poll_n(a, 1)), (std::vector<std::string>{"late"}));
  EXPECT_FALSE(run(a->is_healthy()));
}

TEST_F(LinkReceiveTest, ARetransmittedMessage1IsAnsweredAgainButMovesNothing) {
  LinkConfig c = base_config(LinkRole::Responder);
  auto a = make(c);
  auto pending = start_init(a);
  const auto to = *a->local_addr();
  ManualPeer p(*rt);
  const Bytes msg1 = p.message1();
  p.send(msg1, to);
  auto lost = p.receive();  // message 2, "lost": not read
  ASSERT_TRUE(lost);
  ASSERT_TRUE(finish(pending));

  // The same message 1 from another address gets no answer and changes
  // nothing; from the peer it is answered with the same message 2.
  ManualPeer stranger(*rt);
  stranger.send(msg1, to);
  p.send(msg1, to);
  auto again = p.receive_non_heartbeat();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->data, lost->data);
  // The answer is counted once its send completes, which may be just after
  // the peer has it.
  EXPECT_TRUE(wait_until([&] { return a->stats().handshake_answers_repeated == 1u; }));
  EXPECT_EQ(*a->session()->peer().udp_addr(), p.addr());

  p.complete(*again);
  p.send(p.data_packet(0, 0, {"through"}), to);
  EXPECT_EQ(raws(poll_n(a, 1)), (std::vector<std::string>{"through"}));
  // A different message 1 (a new handshake) is not answered.
  p.send(ManualPeer(*rt).message1(), to);
  p.send(p.data_packet(0, 1, {"marker"}), to);
  poll_n(a, 2);
  EXPECT_EQ(a->stats().handshake_answers_repeated, 1u);
}

// ---- teardown --------------------------------------------------------------

// True once nothing listens on 127.0.0.1:port: a connected UDP socket then
// gets the port-unreachable error back.
bool port_closed(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool closed = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
    for (int i = 0; i < 50 && !closed; ++i) {
      char b = 0;
      if (::send(fd, &b, 1, 0) < 0 && errno == ECONNREFUSED) closed = true;
      if (!closed && ::recv(fd, &b, 1, MSG_DONTWAIT) < 0 && errno == ECONNREFUSED) closed = true;
      if (!closed) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  ::close(fd);
  return closed;
}

TEST_F(LinkTest, DroppingAnInitialisedAdapterStopsItsTasksAndClosesItsSocket) {
  auto [responder, initiator] = pair(base_config(LinkRole::Responder), base_config(LinkRole::Initiator));
  const uint16_t port = responder->local_addr()->port;
  EXPECT_FALSE(port_closed(port));
  std::weak_ptr<net::PeerSession> session = responder->session();
  responder.reset();
  EXPECT_TRUE(wait_until([&] { return session.expired(); }));
  EXPECT_TRUE(wait_until([&] { return port_closed(port); }));
}

}  // namespace link_adapter_test
}  // namespace zor::bus
