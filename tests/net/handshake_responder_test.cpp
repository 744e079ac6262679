// The responder's handshake driver against its gate, without sockets: the
// message 1 is handed to the gate as the receive loop would hand it over.
#include <gtest/gtest.h>

#include <optional>

#include "crypto/x25519.h"
#include "net/session/handshake.h"
#include "net/session/handshake_gate.h"
#include "net_test_util.h"
#include "rt/time.h"
#include "wire/header.h"
#include "wire/session_keys.h"

namespace zor::net::session {
namespace handshake_responder_test {

using ::zor::net::testing::loopback;
using Kind = HandshakeGate::Verdict::Kind;

crypto::Key32 test_psk() {
  std::array<uint8_t, 32> raw{};
  raw.fill(0x37);
  return crypto::Key32{std::span<const uint8_t, 32>(raw)};
}

class HandshakeResponderTest : public ::zor::net::testing::NetTest {
 protected:
  const crypto::StaticKeypair server = crypto::StaticKeypair::generate();
  const std::vector<uint8_t> prologue{'p', 'a', 'i', 'r'};
  std::shared_ptr<HandshakeGate> gate = std::make_shared<HandshakeGate>(wire::HandshakePacerConfig{}, 0);
  wire::NoiseHandshake initiator = wire::NoiseHandshake::initiator(test_psk(), server.public_key, prologue);
  const SocketAddr from = loopback(41000);
  std::shared_ptr<std::optional<uint64_t>> installed = std::make_shared<std::optional<uint64_t>>();

  rt::Task<Result<HandshakeOutcome, HandshakeError>> respond(HandshakeAttempts attempts) {
    return start_responder(test_psk(), server, attempts, gate,
                           [installed = installed](const HandshakeOutcome& o) { *installed = o.keys.session_id; },
                           prologue);
  }

  // Hands the initiator's message 1 to the gate; the responder must answer
  // it with a message 2 the initiator reads, and learn of it once that
  // answer has left. The session id both ends derive.
  uint64_t offer_message1() {
    auto msg1 = initiator.write_message({});
    EXPECT_TRUE(msg1);
    auto v = gate->on_handshake(from, Bytes::from_vector(std::move(*msg1)), 1);
    EXPECT_EQ(v.kind, Kind::Taken);
    if (!v.reply) {
      ADD_FAILURE() << "message 1 was not answered";
      return 0;
    }
    EXPECT_TRUE(initiator.read_message(v.reply->datagram.slice(wire::HEADER_LEN).span()));
    if (v.reply->then) v.reply->then();
    auto keys = std::move(initiator).into_session_keys();
    EXPECT_TRUE(keys);
    return keys ? keys->session_id : 0;
  }

  void expect_completed(rt::JoinHandle<Result<HandshakeOutcome, HandshakeError>>& h, uint64_t session_id) {
    auto joined = run(h.join());
    ASSERT_TRUE(joined.has_value());
    ASSERT_TRUE(joined->has_value()) << joined->error().message;
    EXPECT_EQ((*joined)->peer, from);
    EXPECT_EQ((*joined)->keys.session_id, session_id);
    EXPECT_EQ(*installed, session_id);
  }
};

// start_responder registers at once; its driver task may run much later.
// A message 1 the receive loop hands over in between is read.
TEST_F(HandshakeResponderTest, AMessage1ArrivingBeforeTheDriverRunsIsAnswered) {
  auto task = respond(HandshakeAttempts{Duration::from_secs(10), 1, Duration::from_millis(1)});
  const uint64_t id = offer_message1();
  auto h = rt->spawn(std::move(task));
  expect_completed(h, id);
}

// The first attempt times out at once, then the driver pauses before the
// second. A message 1 arriving during that pause is read: the responder
// listens from its call to the end of its last attempt. (An initiator whose
// first copy was missed retries on the same clock as the responder's
// attempts, so its copies would all arrive in such pauses.) The short
// sleep only aims the message at the pause; any later arrival must be
// answered as well.
TEST_F(HandshakeResponderTest, AMessage1ArrivingBetweenAttemptsIsAnswered) {
  auto h = rt->spawn(respond(HandshakeAttempts{Duration::from_millis(0), 2, Duration::from_millis(400)}));
  run(rt::sleep(std::chrono::milliseconds(50)));
  EXPECT_FALSE(h.is_finished());
  const uint64_t id = offer_message1();
  expect_completed(h, id);
}

}  // namespace handshake_responder_test
}  // namespace zor::net::session
