#include "net/peer_session.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <thread>
#include <vector>

#include "net_test_util.h"

namespace zor::net {
namespace peer_session_test {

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

std::shared_ptr<PeerSession> make_session(bool reliable = false) {
  return PeerSession::create(test_keys(), PeerAddr::udp(loopback(9)), 1, reliable);
}

TEST(PeerSession, StreamsAreCreatedOnFirstUseWithTheSessionsReliabilityAndTheDefaultWindow) {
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
    EXPECT_EQ(a->tx_window(), 65536u);
    EXPECT_EQ(a->tx_credit_remaining(), 65536u);
    EXPECT_EQ(a->first_tx_seq(), UINT64_MAX);
    EXPECT_EQ(a->tx_seq(), 0u);
    EXPECT_EQ(a->fairness_weight(), 1u);
  }
  // Each session object is its own incarnation.
  EXPECT_NE(make_session()->incarnation(), make_session()->incarnation());
}

TEST(PeerSession, SequenceNumbersAreUniqueAcrossThreads) {
  auto s = make_session();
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

TEST(PeerSession, WindowInPacketsFollowsTheByteWindow) {
  struct Case {
    uint32_t bytes;
    uint64_t packets;
  };
  const Case cases[] = {{0, 32},     {1, 32},         {8192, 32},          {16895, 32},
                        {16896, 33}, {65536, 128},    {8388608, 16384},    {UINT32_MAX, 16384}};
  auto s = make_session();
  uint64_t id = 0;
  for (const auto& c : cases) {
    EXPECT_EQ(stream_window_packets(c.bytes), c.packets) << c.bytes;
    s->ensure_stream(id, StreamSettings{.reliable = true, .window_bytes = c.bytes});
    const uint64_t w = s->find_stream(id)->with_mode(
        [](wire::ReliabilityMode& m) { return std::get<wire::ReliableMode>(m).window(); });
    EXPECT_EQ(w, c.packets) << c.bytes;
    ++id;
  }
}

TEST(PeerSession, EnsureStreamCreatesOnceAndTheFirstOpenWins) {
  auto s = make_session();
  const uint64_t e1 = s->ensure_stream(7, StreamSettings{.reliable = true, .fairness_weight = 1, .window_bytes = 65536});
  EXPECT_EQ(s->ensure_stream(7, StreamSettings{.reliable = false, .fairness_weight = 5, .window_bytes = 8192}), e1);
  auto st = s->find_stream(7);
  EXPECT_TRUE(st->reliable());
  EXPECT_EQ(st->fairness_weight(), 1u);
  EXPECT_EQ(st->tx_window(), 65536u);
  EXPECT_GT(s->ensure_stream(8, StreamSettings{.fairness_weight = 0, .window_bytes = 0}), e1);
  EXPECT_EQ(s->find_stream(8)->fairness_weight(), 1u);  // a weight of 0 is stored as 1

  // Racing creators insert one state and agree on its epoch.
  std::vector<uint64_t> epochs(4);
  std::vector<std::thread> threads;
  for (auto& e : epochs) threads.emplace_back([&s, &e] { e = s->ensure_stream(99, StreamSettings{}); });
  for (auto& t : threads) t.join();
  for (uint64_t e : epochs) EXPECT_EQ(e, s->find_stream(99)->epoch());
}

// Byte credit, step by step. Each step is one operation on stream 1 and the
// counters expected after it, worked out by hand from the accounting rules:
// a charge overdraws into the deficit, a return repays the deficit first and
// never lifts the credit above the window, a grant returns the increase of
// the consumed total (clamped to what is charged).
enum class Op { Charge, ReleaseGuard, DisarmGuard, Reserve, ReleaseReservation, Grant };
struct Step {
  Op op;
  uint64_t n;  // bytes for Charge/Reserve, total for Grant, index for the others
  bool refused = false;  // Reserve: expected refused for lack of credit
  uint32_t remaining;
  uint64_t deficit;
  uint64_t charged;
};
struct CreditCase {
  const char* name;
  uint32_t window;
  std::vector<Step> steps;
};

// The one change a stream's mode may take: fire-and-forget to reliable,
// from a local open or from the peer's first reliable frame.
TEST(StreamState, UpgradesToReliableOnceAndAdoptsThePeersBaseOnce) {
  auto session = make_session(false);
  // A local open asking for reliability: reliable from where the stream stood.
  session->ensure_stream(1, StreamSettings{.reliable = false});
  auto local = session->find_stream(1);
  local->with_mode([](wire::ReliabilityMode& m) {
    for (uint64_t seq : {0, 1, 2}) wire::on_receive(m, seq);
  });
  session->ensure_stream(1, StreamSettings{.reliable = true});
  EXPECT_TRUE(local->reliable());
  EXPECT_FALSE(local->reliable_by_peer());
  EXPECT_EQ(local->reliable_from(), 3u);
  EXPECT_FALSE(local->with_mode([](wire::ReliabilityMode& m) { return wire::on_receive(m, 2); }));  // seen
  EXPECT_TRUE(local->with_mode([](wire::ReliabilityMode& m) { return wire::on_receive(m, 3); }));
  EXPECT_FALSE(local->upgrade_to_reliable(false, 0));  // nothing left to change locally

  // The peer's first reliable frame: its sequence is the base, once.
  EXPECT_TRUE(local->upgrade_to_reliable(true, 10));
  EXPECT_TRUE(local->reliable_by_peer());
  EXPECT_EQ(local->reliable_from(), 10u);
  EXPECT_FALSE(local->upgrade_to_reliable(true, 20));
  EXPECT_EQ(local->reliable_from(), 10u);

  // A fire-and-forget stream switched by the peer counts from the peer's base.
  session->ensure_stream(2, StreamSettings{.reliable = false});
  auto by_peer = session->find_stream(2);
  EXPECT_TRUE(by_peer->upgrade_to_reliable(true, 7));
  EXPECT_TRUE(by_peer->reliable());
  EXPECT_FALSE(by_peer->with_mode([](wire::ReliabilityMode& m) { return wire::on_receive(m, 6); }));
  EXPECT_TRUE(by_peer->with_mode([](wire::ReliabilityMode& m) { return wire::on_receive(m, 7); }));
}

TEST(StreamCredit, ChargesReservationsReleasesAndGrants) {
  const CreditCase cases[] = {
      {"overdraw then release repays the deficit first",
       100,
       {{Op::Charge, 300, false, 0, 200, 300}, {Op::ReleaseGuard, 0, false, 100, 0, 0}}},
      {"partial overdraw",
       100,
       {{Op::Charge, 60, false, 40, 0, 60},
        {Op::Charge, 70, false, 0, 30, 130},
        {Op::ReleaseGuard, 0, false, 30, 0, 70},
        {Op::ReleaseGuard, 1, false, 100, 0, 0}}},
      {"a release never lifts the credit above the window",
       100,
       {{Op::Charge, 40, false, 60, 0, 40},
        {Op::Grant, 40, false, 100, 0, 40},
        {Op::ReleaseGuard, 0, false, 100, 0, 0}}},
      {"a grant repays the deficit, then credits up to the window",
       100,
       {{Op::Charge, 150, false, 0, 50, 150},
        {Op::Grant, 30, false, 0, 20, 150},
        {Op::Grant, 30, false, 0, 20, 150},  // the same total again returns nothing
        {Op::Grant, 10, false, 0, 20, 150},  // nor does an older one
        {Op::Grant, 100, false, 50, 0, 150},
        {Op::Grant, 1000, false, 100, 0, 150}}},  // clamped to what was charged
      {"reservation of exactly the credit, then one byte more",
       100,
       {{Op::Reserve, 100, false, 0, 0, 100},
        {Op::Reserve, 1, true, 0, 0, 100},
        {Op::ReleaseReservation, 0, false, 100, 0, 0}}},
      {"a reservation's release repays a deficit left by a charge",
       100,
       {{Op::Reserve, 60, false, 40, 0, 60},
        {Op::Charge, 70, false, 0, 30, 130},
        {Op::ReleaseReservation, 0, false, 30, 0, 70},
        {Op::DisarmGuard, 0, false, 30, 0, 70}}},
      {"a disarmed guard keeps its bytes spent",
       100,
       {{Op::Charge, 25, false, 75, 0, 25}, {Op::DisarmGuard, 0, false, 75, 0, 25}}},
      {"no window: nothing is charged and nothing refused",
       0,
       {{Op::Reserve, 1u << 31, false, 0, 0, 0},
        {Op::Charge, 500, false, 0, 0, 0},
        {Op::Grant, 500, false, 0, 0, 0},
        {Op::ReleaseGuard, 0, false, 0, 0, 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = make_session();
    s->ensure_stream(1, StreamSettings{.window_bytes = c.window});
    auto st = s->find_stream(1);
    std::vector<StreamCreditGuard> guards;
    std::vector<StreamCreditReservation> reservations;
    uint64_t refusals = 0;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& step = c.steps[i];
      SCOPED_TRACE(i);
      switch (step.op) {
        case Op::Charge:
          guards.push_back(s->record_stream_send(1, static_cast<uint32_t>(step.n)));
          break;
        case Op::ReleaseGuard:
          guards[step.n].release();
          break;
        case Op::DisarmGuard:
          guards[step.n].disarm();
          guards[step.n].release();
          break;
        case Op::Reserve: {
          auto r = s->try_reserve_stream_credit(1, static_cast<uint32_t>(step.n));
          EXPECT_EQ(r.has_value(), !step.refused);
          if (r) reservations.push_back(std::move(r->credit));
          if (!r) {
            EXPECT_EQ(r.error(), CreditRefusal{CreditRefusal::Kind::NoCredit});
            ++refusals;
          }
          break;
        }
        case Op::ReleaseReservation:
          reservations[step.n].release();
          break;
        case Op::Grant:
          st->apply_credit_grant(step.n);
          break;
      }
      EXPECT_EQ(st->tx_credit_remaining(), step.remaining);
      EXPECT_EQ(st->tx_credit_deficit(), step.deficit);
      EXPECT_EQ(st->tx_credit_charged(), step.charged);
      EXPECT_LE(st->tx_credit_remaining(), st->tx_window());
    }
    EXPECT_EQ(st->backpressure_events(), refusals);
  }
}

TEST(StreamCredit, GrantsAreCountedAndTheAckedTotalOnlyRises) {
  auto s = make_session();
  auto st = s->stream_state(2);
  auto g = s->record_stream_send(2, 1000);
  g.disarm();
  EXPECT_EQ(st->apply_credit_grant(400), 400u);
  EXPECT_EQ(st->apply_credit_grant(300), 0u);
  EXPECT_EQ(st->apply_credit_grant(5000), 600u);  // only what was charged
  EXPECT_EQ(st->tx_credit_acked(), 1000u);
  EXPECT_EQ(st->credit_grants_received(), 3u);
  EXPECT_EQ(st->tx_credit_remaining(), 65536u);
}

// Fire-and-forget credit of packets nobody reported comes back once their
// sends are past the loss horizon, never earlier, never above what was
// charged, and a report below what was written off returns nothing more.
TEST(StreamCredit, UnreportedFireAndForgetCreditReturnsPastTheLossHorizon) {
  constexpr uint64_t kHorizon = 1'000'000'000;
  auto s = make_session();
  s->set_fire_loss_horizon(kHorizon);
  s->ensure_stream(2, StreamSettings{.window_bytes = 10'000});
  auto st = s->find_stream(2);
  const uint64_t before = monotonic_nanos();
  // Ten sends of 1,000 bytes; the receiver reports four of them (the others
  // were lost on the way).
  for (int i = 0; i < 10; ++i) {
    auto r = s->try_reserve_stream_credit(2, 1000);
    ASSERT_TRUE(r) << i;
    r->credit.disarm();
  }
  const uint64_t after = monotonic_nanos();
  EXPECT_FALSE(s->try_reserve_stream_credit(2, 1000));
  EXPECT_EQ(st->apply_credit_grant(4000), 4000u);
  EXPECT_EQ(st->tx_credit_remaining(), 4000u);
  EXPECT_GT(st->send_marks(), 0u);

  // Within the horizon of the sends nothing is written off.
  EXPECT_EQ(st->reclaim_lost_credit(before + kHorizon - 1), 0u);
  EXPECT_EQ(st->tx_credit_remaining(), 4000u);
  // Past it, the window is whole again.
  EXPECT_EQ(st->reclaim_lost_credit(after + kHorizon), 6000u);
  EXPECT_EQ(st->tx_credit_remaining(), 10'000u);
  EXPECT_EQ(st->tx_credit_acked(), 10'000u);
  EXPECT_EQ(st->send_marks(), 0u);
  // A late report of what was written off returns nothing.
  EXPECT_EQ(st->apply_credit_grant(9000), 0u);
  EXPECT_EQ(st->reclaim_lost_credit(after + 10 * kHorizon), 0u);
  EXPECT_EQ(st->tx_credit_remaining(), 10'000u);
}

TEST(StreamCredit, LostCreditIsReclaimedByAReservationShortOfIt) {
  auto s = make_session();
  s->set_fire_loss_horizon(0);  // every send is past the horizon at once
  s->ensure_stream(2, StreamSettings{.window_bytes = 3000});
  auto st = s->find_stream(2);
  for (int i = 0; i < 3; ++i) {
    auto r = s->try_reserve_stream_credit(2, 1000);
    ASSERT_TRUE(r) << i;
    r->credit.disarm();
  }
  // Nothing was reported: the short reservation takes back the lost credit.
  auto fourth = s->try_reserve_stream_credit(2, 1000);
  ASSERT_TRUE(fourth);
  EXPECT_EQ(st->backpressure_events(), 0u);
  EXPECT_EQ(st->tx_credit_remaining(), 2000u);
}

TEST(StreamCredit, ReliableAndFailedSendsLeaveNothingToReclaim) {
  auto s = make_session();
  s->set_fire_loss_horizon(0);
  // A reliable stream's packets are resent until acknowledged.
  s->ensure_stream(1, StreamSettings{.reliable = true, .window_bytes = 3000});
  auto reliable = s->find_stream(1);
  auto r = s->try_reserve_stream_credit(1, 1000);
  ASSERT_TRUE(r);
  r->credit.disarm();
  EXPECT_EQ(reliable->send_marks(), 0u);
  EXPECT_EQ(reliable->reclaim_lost_credit(monotonic_nanos() + 1), 0u);
  EXPECT_EQ(reliable->tx_credit_remaining(), 2000u);

  // A fire-and-forget send that failed gave its credit back: its mark
  // returns nothing more.
  s->ensure_stream(2, StreamSettings{.window_bytes = 3000});
  auto fire = s->find_stream(2);
  {
    auto failed = s->try_reserve_stream_credit(2, 1000);
    ASSERT_TRUE(failed);
  }
  EXPECT_EQ(fire->tx_credit_remaining(), 3000u);
  EXPECT_EQ(fire->reclaim_lost_credit(monotonic_nanos() + 1), 0u);
  EXPECT_EQ(fire->tx_credit_remaining(), 3000u);
  EXPECT_EQ(fire->tx_credit_acked(), 0u);
}

TEST(StreamCreditGuard, GivesItsSequenceNumberBackOnlyWhenTheSendFailedAndWasTheLast) {
  auto s = make_session();
  auto st = s->stream_state(1);
  {
    auto g = s->record_stream_send(1, 10);
    EXPECT_EQ(g.sequence(), 0u);
    EXPECT_EQ(st->tx_seq(), 1u);
  }  // dropped armed: the send failed
  EXPECT_EQ(st->tx_seq(), 0u);
  {
    auto g = s->record_stream_send(1, 10);
    g.disarm();  // the transport took it
  }
  EXPECT_EQ(st->tx_seq(), 1u);
  {
    auto first = s->record_stream_send(1, 10);
    auto second = s->record_stream_send(1, 10);
    EXPECT_EQ(second.sequence(), 2u);
    first.release();  // a later send took a number since: no give-back
    EXPECT_EQ(st->tx_seq(), 3u);
    second.release();
    EXPECT_EQ(st->tx_seq(), 2u);
  }
  {
    StreamCreditGuard moved_from = s->record_stream_send(1, 10);
    StreamCreditGuard g(std::move(moved_from));
    EXPECT_FALSE(moved_from.armed());
  }  // returned once, not twice
  EXPECT_EQ(st->tx_seq(), 2u);
  EXPECT_EQ(st->tx_credit_remaining(), 65526u);  // only the disarmed send's bytes stay spent
  // A reservation's release returns bytes but never its sequence number.
  {
    auto r = s->try_reserve_stream_credit(1, 10);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->sequence, 2u);
  }
  EXPECT_EQ(st->tx_seq(), 3u);
  EXPECT_EQ(st->tx_credit_remaining(), 65526u);
}

TEST(StreamCreditGuard, AStreamClosedAndReopenedIsLeftAlone) {
  auto s = make_session();
  auto old = s->stream_state(1);
  auto guard = s->record_stream_send(1, 100);
  auto reservation = s->try_reserve_stream_credit(1, 100);
  ASSERT_TRUE(reservation);
  ASSERT_TRUE(s->remove_stream(1));
  EXPECT_TRUE(old->closed());
  EXPECT_FALSE(s->remove_stream(1));
  auto reopened = s->stream_state(1);
  EXPECT_NE(reopened->epoch(), old->epoch());
  auto on_new = s->record_stream_send(1, 5);
  on_new.disarm();
  guard.release();
  reservation->credit.release();
  EXPECT_EQ(reopened->tx_credit_remaining(), 65531u);
  EXPECT_EQ(reopened->tx_credit_charged(), 5u);
  EXPECT_EQ(reopened->tx_seq(), 1u);  // guard's sequence 0 was not "given back" here
  // The closed state is untouched too: nothing reaches a removed stream.
  EXPECT_EQ(old->tx_credit_charged(), 200u);
}

TEST(PeerSession, BatchReservations) {
  auto s = make_session();
  const uint64_t epoch = s->ensure_stream(4, StreamSettings{.window_bytes = 1000});
  const uint64_t inc = s->incarnation();
  auto st = s->find_stream(4);
  using K = CreditRefusal::Kind;

  auto superseded = s->try_reserve_stream_batch(inc + 1, 4, epoch, 10, 1, false);
  ASSERT_FALSE(superseded);
  EXPECT_EQ(superseded.error().kind, K::Superseded);
  auto missing = s->try_reserve_stream_batch(inc, 5, epoch, 10, 1, false);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, K::NoSuchStream);
  auto stale = s->try_reserve_stream_batch(inc, 4, epoch + 1, 10, 1, false);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().kind, K::NoSuchStream);
  EXPECT_EQ(st->tx_seq(), 0u);

  auto none = s->try_reserve_stream_batch(inc, 4, epoch, 10, 0, false);  // 0 packets still take one number
  ASSERT_TRUE(none);
  EXPECT_EQ(none->first_sequence, 0u);
  EXPECT_FALSE(none->was_first);
  EXPECT_EQ(st->first_tx_seq(), UINT64_MAX);
  auto three = s->try_reserve_stream_batch(inc, 4, epoch, 10, 3, true);
  ASSERT_TRUE(three);
  EXPECT_EQ(three->first_sequence, 1u);
  EXPECT_TRUE(three->was_first);
  auto later = s->try_reserve_stream_batch(inc, 4, epoch, 10, 2, true);
  ASSERT_TRUE(later);
  EXPECT_EQ(later->first_sequence, 4u);
  EXPECT_FALSE(later->was_first);
  EXPECT_EQ(st->first_tx_seq(), 1u);  // set once, never changed
  EXPECT_EQ(st->tx_seq(), 6u);
  EXPECT_EQ(st->tx_credit_remaining(), 970u);

  auto refused = s->try_reserve_stream_batch(inc, 4, epoch, 971, 1, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, K::NoCredit);
  EXPECT_EQ(st->backpressure_events(), 1u);
  EXPECT_EQ(st->tx_seq(), 6u);
  EXPECT_EQ(st->tx_credit_remaining(), 970u);
}

// Many threads charge, reserve, release and disarm on one stream at once.
// Without grants every byte returned undoes a charge, so once all threads
// are done: credit - deficit == window - charged, and what stays charged is
// exactly the bytes of the disarmed sends.
TEST(StreamCredit, ConcurrentChargesAndReleasesKeepTheBooksBalanced) {
  constexpr uint32_t kWindow = 5000;
  constexpr int kThreads = 4;
  constexpr int kRounds = 2000;
  auto s = make_session();
  s->ensure_stream(1, StreamSettings{.window_bytes = kWindow});
  auto st = s->find_stream(1);
  std::vector<uint64_t> kept(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&s, &kept, t] {
      for (int i = 0; i < kRounds; ++i) {
        const uint32_t n = static_cast<uint32_t>(1 + (i * 7 + t * 13) % 97);
        auto g = s->record_stream_send(1, n);
        if (auto r = s->try_reserve_stream_credit(1, n); r && i % 5 == 0) {
          r->credit.disarm();
          kept[t] += n;
        }
        if (i % 3 == 0) {
          g.disarm();
          kept[t] += n;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  uint64_t total_kept = 0;
  for (uint64_t k : kept) total_kept += k;
  EXPECT_EQ(st->tx_credit_charged(), total_kept);
  EXPECT_EQ(int64_t{st->tx_credit_remaining()} - int64_t(st->tx_credit_deficit()),
            int64_t{kWindow} - int64_t(total_kept));
  EXPECT_LE(st->tx_credit_remaining(), kWindow);
}

class CreditWaitTest : public NetTest {
 protected:
  void SetUp() override {
    session = make_session();
    session->ensure_stream(1, StreamSettings{.window_bytes = 100});
    stream = session->find_stream(1);
    spent = session->record_stream_send(1, 100);
    ASSERT_EQ(stream->tx_credit_remaining(), 0u);
  }
  rt::JoinHandle<Result<void, CreditStalled>> start_wait(std::chrono::steady_clock::time_point deadline) {
    auto h = rt->spawn(wait_for_stream_credit(stream, 50, deadline));
    EXPECT_TRUE(wait_until([&] { return stream->credit_waiters() == 1; }));
    return h;
  }
  Result<void, CreditStalled> finish(rt::JoinHandle<Result<void, CreditStalled>>& h) {
    auto r = run(rt::timeout(kDeadline, h.join()));
    EXPECT_TRUE(r && *r);
    if (!r || !*r) return Err(CreditStalled{});
    return std::move(**r);
  }
  static std::chrono::steady_clock::time_point far() { return std::chrono::steady_clock::now() + std::chrono::hours(1); }

 public:  // the cases below act on them
  std::shared_ptr<PeerSession> session;
  std::shared_ptr<StreamState> stream;
  StreamCreditGuard spent;
};

TEST_F(CreditWaitTest, AParkedWaiterWakesWhenCreditComesBack) {
  struct Case {
    const char* name;
    std::function<void(CreditWaitTest&)> give_back;
  };
  const Case cases[] = {
      {"failed send", [](CreditWaitTest& t) { t.spent.release(); }},
      {"grant", [](CreditWaitTest& t) { t.stream->apply_credit_grant(60); }},
      {"stream closed", [](CreditWaitTest& t) { t.session->remove_stream(1); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    auto h = start_wait(far());
    EXPECT_FALSE(h.is_finished());
    c.give_back(*this);
    EXPECT_TRUE(finish(h).has_value());
    EXPECT_EQ(stream->credit_waiters(), 0u);
  }
}

TEST_F(CreditWaitTest, TooLittleCreditKeepsItParked) {
  auto h = start_wait(far());
  stream->apply_credit_grant(20);  // 20 < 50: woken, looks, parks again
  EXPECT_EQ(stream->tx_credit_remaining(), 20u);
  // Only a wrong wake-up could end the wait here; the bound is no timing.
  EXPECT_FALSE(run(rt::timeout(std::chrono::milliseconds(20), h.join())));
  stream->apply_credit_grant(50);
  EXPECT_TRUE(finish(h).has_value());
}

TEST_F(CreditWaitTest, FailsAtItsDeadline) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(20);
  auto r = run(wait_for_stream_credit(stream, 50, deadline));
  ASSERT_FALSE(r);
  EXPECT_GE(std::chrono::steady_clock::now(), deadline);
  EXPECT_EQ(r.error().display(), "stream credit stalled: receiver granted no credit within the send budget");
  EXPECT_EQ(stream->credit_waiters(), 0u);
}

TEST_F(CreditWaitTest, APassedDeadlineFailsAtOnceUnlessTheCreditIsThere) {
  const auto past = std::chrono::steady_clock::now() - std::chrono::seconds(1);
  EXPECT_FALSE(run(wait_for_stream_credit(stream, 50, past)));
  stream->apply_credit_grant(50);
  EXPECT_TRUE(run(wait_for_stream_credit(stream, 50, past)));
}

TEST_F(CreditWaitTest, ADroppedWaitLeavesNothingBehind) {
  auto r = run(rt::timeout(std::chrono::milliseconds(5), wait_for_stream_credit(stream, 50, far())));
  EXPECT_FALSE(r);
  EXPECT_EQ(stream->credit_waiters(), 0u);
}

}  // namespace peer_session_test
}  // namespace zor::net
