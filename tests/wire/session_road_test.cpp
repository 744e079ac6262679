// One session end to end: handshake, keys, pools on both sides, packets
// both ways through parse and the receive steps.
#include <gtest/gtest.h>

#include "wire/pool.h"
#include "wire/receive.h"
#include "wire/session_keys.h"
#include "test_util.h"

namespace zor::wire {
namespace session_road_test {

using namespace zor::wire::testing;

struct Side {
  explicit Side(const SessionKeys& k)
      : keys(k), pool(PacketPool::create(k.tx_key, k.session_id, 8)), rx(k.rx_key, k.session_id) {}
  SessionKeys keys;
  std::shared_ptr<PacketPool> pool;
  PacketCipher rx;

  Result<std::vector<Bytes>, ReceiveDrop> receive(const Bytes& datagram) {
    auto parsed = ZorHeader::parse(datagram);
    EXPECT_TRUE(parsed);
    EXPECT_EQ(parsed->header.session_id, keys.session_id);
    return open_sealed_packet(rx, std::move(*parsed));
  }
};

std::pair<SessionKeys, SessionKeys> handshake() {
  const auto server = crypto::StaticKeypair::generate();
  const crypto::Key32 psk = filled_key(0x51);
  auto i = NoiseHandshake::initiator(psk, server.public_key, {});
  auto r = NoiseHandshake::responder(psk, server, {});
  EXPECT_TRUE(r.read_message(*i.write_message({})));
  EXPECT_TRUE(i.read_message(*r.write_message({})));
  return {*std::move(i).into_session_keys(), *std::move(r).into_session_keys()};
}

TEST(SessionRoad, PacketsBothWaysAndEveryDropReason) {
  auto [ki, kr] = handshake();
  Side a(ki), b(kr);
  const std::vector<Bytes> events = {bytes("hello"), bytes("world")};

  auto p = a.pool->acquire()->build(0, 0, events, 0);
  ASSERT_TRUE(p);
  auto got = b.receive(*p);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, events);
  auto replayed = b.receive(*p);
  ASSERT_FALSE(replayed);
  EXPECT_EQ(replayed.error(), ReceiveDrop::Replay);

  auto back = b.pool->acquire()->build(0, 0, events, 0);
  ASSERT_TRUE(back);
  ASSERT_TRUE(a.receive(*back));
  // A packet sealed for the other direction does not open here.
  auto own = a.pool->acquire()->build(0, 1, events, 0);
  EXPECT_EQ(a.receive(*own).error(), ReceiveDrop::Decryption);

  auto p2 = a.pool->acquire()->build(0, 1, events, 0);
  ASSERT_TRUE(p2);
  for (long delta : {-1L, 1L}) {
    auto copy = mutable_copy(*p2);
    copy.resize(copy.size() + delta);
    EXPECT_EQ(b.receive(Bytes::from_vector(std::move(copy))).error(), ReceiveDrop::WrongLength) << delta;
  }
  auto tampered = mutable_copy(*p2);
  tampered[HEADER_LEN + 2] ^= 4;
  EXPECT_EQ(b.receive(Bytes::from_vector(std::move(tampered))).error(), ReceiveDrop::Decryption);
  EXPECT_TRUE(b.receive(*p2)) << "failed attempts did not burn the counter";

  const Bytes hb = build_heartbeat(*b.pool);
  auto parsed = ZorHeader::parse(hb);
  ASSERT_TRUE(parsed);
  EXPECT_TRUE(a.rx.verify_heartbeat(parsed->header, parsed->payload));
}

}  // namespace session_road_test
}  // namespace zor::wire
