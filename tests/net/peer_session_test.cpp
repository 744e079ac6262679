#include "net/peer_session.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include "net_test_util.h"

namespace zor::net {
namespace {

using namespace zor::net::testing;

wire::SessionKeys test_keys() {
  wire::SessionKeys k;
  for (size_t i = 0; i < 32; ++i) {
    k.tx_key.data()[i] = static_cast<uint8_t>(i);
    k.rx_key.data()[i] = static_cast<uint8_t>(100 + i);
  }
  k.session_id = 0x1122334455667788ull;
  return k;
}

TEST(PeerSession, StreamsAreCreatedOnFirstUseWithTheSessionsReliability) {
  for (bool reliable : {false, true}) {
    auto s = PeerSession::create(test_keys(), PeerAddr::udp(loopback(9)), 4, reliable);
    EXPECT_TRUE(s->active.load());
    EXPECT_EQ(s->session_id(), 0x1122334455667788ull);
    EXPECT_EQ(s->pool().session_id(), s->session_id());
    EXPECT_EQ(s->rx().nonce_prefix(), wire::nonce_prefix_for(s->session_id()));
    EXPECT_EQ(s->last_recv_ns.load(), s->last_activity_ns.load());
    auto a = s->stream_state(3);
    EXPECT_EQ(a, s->stream_state(3));
    EXPECT_EQ(a->with_mode([](wire::ReliabilityMode& m) { return wire::is_reliable(m); }), reliable);
    EXPECT_EQ(s->find_stream(4), nullptr);
  }
}

TEST(PeerSession, SequenceNumbersAreUniqueAcrossThreads) {
  auto s = PeerSession::create(test_keys(), PeerAddr::udp(loopback(9)), 1, false);
  auto st = s->stream_state(0);
  std::vector<std::vector<uint64_t>> got(4);
  std::vector<std::thread> threads;
  for (auto& g : got)
    threads.emplace_back([&st, &g] {
      for (int i = 0; i < 1000; ++i) g.push_back(st->next_sequence());
    });
  for (auto& t : threads) t.join();
  std::set<uint64_t> all;
  for (auto& g : got) all.insert(g.begin(), g.end());
  EXPECT_EQ(all.size(), 4000u);
  EXPECT_EQ(*all.begin(), 0u);
  EXPECT_EQ(*all.rbegin(), 3999u);
  st->note_received(7);
  st->note_received(3);
  EXPECT_EQ(st->highest_received_plus_one(), 8u);
}

TEST(StreamCreditGuard, ReturnsCreditsOnlyToTheSameStreamEpochAndOnlyWhenArmed) {
  auto s = PeerSession::create(test_keys(), PeerAddr::udp(loopback(9)), 1, false);
  auto st = s->stream_state(1);
  { StreamCreditGuard g(s, 1, st->epoch(), 3); }
  EXPECT_EQ(st->credits(), 3u);
  {
    StreamCreditGuard g(s, 1, st->epoch(), 2);
    g.disarm();
  }
  EXPECT_EQ(st->credits(), 3u);
  {
    StreamCreditGuard moved_from(s, 1, st->epoch(), 1);
    StreamCreditGuard g(std::move(moved_from));
  }  // returned once, not twice
  EXPECT_EQ(st->credits(), 4u);

  StreamCreditGuard stale(s, 1, st->epoch(), 5);
  ASSERT_TRUE(s->remove_stream(1));
  auto reopened = s->stream_state(1);
  EXPECT_NE(reopened->epoch(), st->epoch());
  stale.release();
  EXPECT_EQ(reopened->credits(), 0u);
}

}  // namespace
}  // namespace zor::net
