#include "bus/link_handshake.h"

#include "link_test_util.h"

namespace zor::bus {
namespace link_handshake_test {

using namespace zor::bus::link_testing;

class LinkHandshakeTest : public LinkTest {
 protected:
  using Outcome = Result<net::session::HandshakeOutcome, AdapterError>;

  // A session-layer socket on 127.0.0.1 with its receive loop running.
  std::shared_ptr<net::session::SessionSocket> bind(wire::HandshakePacerConfig pacing = {}) {
    auto t = net::UdpTransport::bind(rt->executor(), loopback(0), 1 << 20, 1 << 20);
    EXPECT_TRUE(t);
    auto s = std::make_shared<net::session::SessionSocket>(*t, pacing);
    s->start(rt->executor());
    return s;
  }
  rt::JoinHandle<Outcome> start(const LinkConfig& c, std::shared_ptr<net::session::SessionSocket> s) {
    sockets.push_back(s);
    return rt->spawn(run_link_handshake(c, s, [this](const net::session::HandshakeOutcome&) { ++installed; }));
  }
  Outcome outcome(const rt::JoinHandle<Outcome>& h) {
    auto r = run(h.join());
    EXPECT_TRUE(r) << r.error().text;
    return r ? *r : Err(AdapterError::fatal("task failed"));
  }

  std::vector<std::shared_ptr<net::session::SessionSocket>> sockets;
  std::atomic<int> installed{0};
};

TEST_F(LinkHandshakeTest, AnUnansweredInitiatorSendsTheSameMessageOncePerAttempt) {
  struct Case {
    uint64_t retries;
    size_t attempts;
  } cases[] = {{3, 3}, {1, 1}, {0, 1}};
  for (const auto& c : cases) {
    ManualPeer silent(*rt);
    LinkConfig cfg = base_config(LinkRole::Initiator);
    cfg.peer_addr.port = silent.addr().port;
    cfg.handshake_timeout = Duration::from_millis(30);
    cfg.handshake_retries = c.retries;
    auto r = outcome(start(cfg, bind()));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "connection error: handshake timeout");
    auto first = silent.receive();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->data.size(), 116u);
    std::vector<Bytes> rest;
    while (auto d = silent.receive(std::chrono::milliseconds(50))) rest.push_back(d->data);
    EXPECT_EQ(1 + rest.size(), c.attempts) << "retries " << c.retries;
    for (const auto& d : rest) EXPECT_EQ(d, first->data);
  }
}

TEST_F(LinkHandshakeTest, AnInitiatorWithoutThePeerKeyFailsAtOnce) {
  LinkConfig cfg = base_config(LinkRole::Initiator);
  cfg.peer_static_pubkey.reset();
  auto r = outcome(start(cfg, bind()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "fatal error: missing peer public key");
}

TEST_F(LinkHandshakeTest, TheInitiatorTakesAnAnswerToAnEarlierCopyOnlyFromThePeerAddress) {
  // The hand-played responder reads copy 1 of message 1, waits for copy 2
  // (the initiator is then in its second attempt), answers first from
  // another port (ignored) and then from its own.
  ManualPeer responder(*rt), other_port(*rt);
  LinkConfig cfg = base_config(LinkRole::Initiator);
  cfg.peer_addr.port = responder.addr().port;
  cfg.handshake_timeout = Duration::from_millis(200);
  cfg.handshake_retries = 100;
  auto initiator = bind();
  auto h = start(cfg, initiator);
  auto copy1 = responder.receive();
  ASSERT_TRUE(copy1);
  auto copy2 = responder.receive();
  ASSERT_TRUE(copy2);
  EXPECT_EQ(copy1->data, copy2->data);

  const auto kp = responder_keys();
  auto noise = wire::NoiseHandshake::responder(crypto::Key32(std::span<const uint8_t, 32>(filled(0x11))),
                                               kp, {});
  ASSERT_TRUE(noise.read_message(wire::ZorHeader::parse(copy1->data)->payload.span()));
  auto msg2 = noise.write_message({});
  ASSERT_TRUE(msg2);
  const Bytes answer = wire::PacketBuilder().build_handshake(*msg2);
  other_port.send(answer, initiator->transport()->local_addr());
  responder.send(answer, initiator->transport()->local_addr());
  auto r = outcome(h);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->peer, responder.addr());
  auto keys = std::move(noise).into_session_keys();
  EXPECT_EQ(r->keys.session_id, keys->session_id);
  EXPECT_TRUE(r->answered_message.empty());
}

TEST_F(LinkHandshakeTest, TheResponderLearnsThePeerFromMessage1) {
  LinkConfig cfg = base_config(LinkRole::Responder, 1);  // peer_addr is not used
  auto t = bind();
  auto h = start(cfg, t);
  ManualPeer initiator(*rt);
  const Bytes msg1 = initiator.message1();
  initiator.send(msg1, t->transport()->local_addr());
  auto answer = initiator.receive();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->data.size(), 116u);
  initiator.complete(*answer);
  auto r = outcome(h);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->peer, initiator.addr());
  EXPECT_EQ(r->keys.session_id, initiator.session->session_id());
  EXPECT_EQ(r->answered_message, wire::ZorHeader::parse(msg1)->payload);
  EXPECT_EQ(r->answer_packet, answer->data);
}

TEST_F(LinkHandshakeTest, AResponderExplainsWhatItSawWhenTimingOut) {
  LinkConfig cfg = base_config(LinkRole::Responder);
  cfg.handshake_timeout = Duration::from_millis(100);
  cfg.handshake_retries = 1;
  {
    auto h = start(cfg, bind());
    EXPECT_EQ(outcome(h).error().display(), "connection error: handshake timeout");
  }
  {
    // A message 1 made with another pre-shared key.
    auto t = bind();
    auto h = start(cfg, t);
    ManualPeer wrong(*rt);
    wrong.send(wrong.message1(filled(0x99)), t->transport()->local_addr());
    auto r = outcome(h);
    ASSERT_FALSE(r);
    const std::string from = wrong.addr().to_string();
    EXPECT_EQ(r.error().display(),
              "connection error: handshake timeout (last handshake datagram from (" + from +
                  ", handshake error: read_message failed: decryption failed) did not decrypt \xE2\x80\x94 wrong "
                  "PSK, wrong peer key, or another pairing's msg1)");
  }
}

TEST_F(LinkHandshakeTest, TheResponderPacesAFloodBeforeNoise) {
  // One source floods message 1s (made with a wrong key) and then sends a
  // correct one: beyond its 5 per window and the 32 shared extra ones the
  // pacer drops it unread. Another source is still admitted.
  LinkConfig cfg = base_config(LinkRole::Responder);
  cfg.handshake_retries = 1;
  auto t = bind();
  auto h = start(cfg, t);
  ManualPeer flooder(*rt);
  for (int i = 0; i < 40; ++i) flooder.send(flooder.message1(filled(0x99)), t->transport()->local_addr());
  flooder.send(flooder.message1(), t->transport()->local_addr());
  ManualPeer honest(*rt);
  honest.send(honest.message1(), t->transport()->local_addr());
  auto answer = honest.receive();
  ASSERT_TRUE(answer);
  auto r = outcome(h);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->peer, honest.addr());
  EXPECT_FALSE(flooder.receive(std::chrono::milliseconds(50)));
}

TEST_F(LinkHandshakeTest, OnlyPacedOutDatagramsGiveThePacingText) {
  LinkConfig cfg = base_config(LinkRole::Responder);
  cfg.handshake_timeout = Duration::from_millis(100);
  cfg.handshake_retries = 1;
  ManualPeer source(*rt);
  // No window allowance is left for strangers.
  wire::HandshakePacerConfig spent;
  spent.total = 0;
  auto t = bind(spent);
  auto h = start(cfg, t);
  source.send(source.message1(), t->transport()->local_addr());
  auto r = outcome(h);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(),
            "connection error: handshake timeout (across this handshake sequence every handshake datagram the "
            "responder saw was dropped before Noise by its pacing budget, most recently one from " +
                source.addr().to_string() + ")");
}

}  // namespace link_handshake_test
}  // namespace zor::bus
