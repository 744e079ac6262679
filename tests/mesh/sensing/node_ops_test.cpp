// The node-level sensing paths on three in-memory nodes A - B - C: every
// send goes into a queue that `pump` hands to the destination's intake, so
// each behaviour is driven on injected instants and checked message by
// message. The same roads run over real UDP in sensing_road_test.
#include <gtest/gtest.h>

#include "mesh/sensing/org_send.h"
#include "mesh/sensing/scheduler.h"
#include "sensing_nodes.h"

namespace zor::mesh::sensing {
namespace sensing_node_ops_test {

using namespace zor::mesh::sensing::testing;

class SensingNodesTest : public SensingNodesFixture {
 protected:
  Node a = make(1), b = make(2), c = make(3, Duration::from_millis(50));

  void SetUp() override {
    for (Node* x : {&a, &b, &c}) join(*x);
    offer = {candidate(c.id())};
  }

  void register_a(Duration interval, Instant now) {
    ASSERT_TRUE(register_sensing_interest(a.n, b.id(), temp(), interval, Duration::from_secs(30), now));
    pump(now);
  }
};

TEST_F(SensingNodesTest, RegistrationSelectsTheOriginAndAttestationsReachTheSubscriber) {
  register_a(Duration::from_secs(1), T0);
  // B forwarded exactly one origin interest, to C, at A's interval.
  auto fwd = sent(b.id(), c.id(), kSensingControlSubprotocol);
  ASSERT_EQ(fwd.size(), 1u);
  auto m = decode_sensing_control(fwd[0].payload.span());
  ASSERT_TRUE(m);
  ASSERT_EQ(m->index(), 1u);
  EXPECT_EQ(std::get<OriginInterestMsg>(*m).origin, c.id());
  EXPECT_EQ(std::get<OriginInterestMsg>(*m).interval, Duration::from_secs(1));
  {
    std::lock_guard lk(c.st->scheduler_mu);
    EXPECT_EQ(c.st->scheduler->active(), 1u);
    // Checked every max(floor, interval / 2).
    EXPECT_EQ(c.st->scheduler->find(sensing_interest_id(temp()))->check_period, Duration::from_millis(500));
  }

  // C emits once a second; B relays each to A through its engine.
  for (int i = 1; i <= 3; ++i) {
    emission_pass(c.n, T0 + i * kSec);
    pump(T0 + i * kSec);
  }
  auto at_a = sent(b.id(), a.id(), kSensingAttestationSubprotocol);
  ASSERT_EQ(at_a.size(), 3u);
  uint64_t last_seq = 0;
  for (size_t i = 0; i < at_a.size(); ++i) {
    auto s = decode_sensing_attestation(at_a[i].payload.span());
    ASSERT_TRUE(s);
    EXPECT_TRUE(verify_sensing_attestation(*s, c.keys.entity_id()));
    EXPECT_EQ(s->body.origin, c.id());
    if (i > 0) {
      EXPECT_GT(s->body.sequence, last_seq);
    }
    last_seq = s->body.sequence;
  }
  {
    std::lock_guard lk(a.st->cache_mu);
    const auto* e = a.st->cache.tracker().find(temp_key(c.id()));
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->state, ContinuityState::Steady);
  }
  // C stops: A's deadline (interval x 3 after the last fresh sample) passes.
  subscriber_upkeep(a.n, T0 + 3 * kSec + 3 * kSec - 1);
  {
    std::lock_guard lk(a.st->cache_mu);
    EXPECT_EQ(a.st->cache.tracker().find(temp_key(c.id()))->state, ContinuityState::Steady);
  }
  const uint64_t changed = a.st->sensing_changed.load();
  subscriber_upkeep(a.n, T0 + 6 * kSec);
  {
    std::lock_guard lk(a.st->cache_mu);
    EXPECT_EQ(a.st->cache.tracker().find(temp_key(c.id()))->state, ContinuityState::Broken);
  }
  // Samples of status 2 show view 2 whether steady or broken: no signal.
  EXPECT_EQ(a.st->sensing_changed.load(), changed);
}

TEST_F(SensingNodesTest, AnIntervalBelowTheOriginsFloorGetsOneNoticeThroughTheRelay) {
  {
    std::lock_guard lk(c.st->scheduler_mu);
    c.st->scheduler.emplace(Duration::from_secs(1), c.id(), 7);
  }
  register_a(Duration::from_millis(250), T0);
  auto notices = sent(b.id(), a.id(), kSensingAttestationSubprotocol);
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].stream, kSensingAttestationLiveStream);
  auto s = decode_sensing_attestation(notices[0].payload.span());
  ASSERT_TRUE(s);
  EXPECT_EQ(s->body.period, Duration::from_secs(1));
  EXPECT_EQ(s->body.event, (SensingEvent{5, 0}));
  EXPECT_EQ(s->body.status, 2);
  EXPECT_EQ(s->body.sequence, 0u);
  EXPECT_TRUE(verify_sensing_attestation(*s, c.keys.entity_id()));
  EXPECT_EQ(SensingStats::get(a.st->stats.floor_notices_received), 1u);
  EXPECT_EQ(SensingStats::get(c.st->stats.attestations_emitted), 1u);
  // Nobody holds the stream any more: not C's table, not B's engine.
  {
    std::lock_guard lk(c.st->table_mu);
    EXPECT_EQ(c.st->table.find(temp_key(c.id())), nullptr);
  }
  {
    std::lock_guard lk(b.st->provider_mu);
    EXPECT_TRUE(b.st->provider.engine->table().live_subscribers(temp_key(c.id()), T0).empty());
    EXPECT_TRUE(b.st->provider.interest_registrations.empty());
  }
  // The next notice of the interest carries the next sequence.
  {
    std::lock_guard lk(c.st->scheduler_mu);
    EXPECT_EQ(c.st->scheduler->next_attestation(temp(), Duration::from_secs(1), 0).sequence, 1u);
  }
}

TEST_F(SensingNodesTest, AnEvictedSubscriberCancelsTheStreamAtItsOriginOnce) {
  register_a(Duration::from_secs(1), T0);
  emission_pass(c.n, T0 + kSec);
  pump(T0 + kSec);
  sensing_peer_departed(b.n, a.id(), T0 + 2 * kSec);
  pump(T0 + 2 * kSec);
  auto to_c = sent(b.id(), c.id(), kSensingControlSubprotocol);
  ASSERT_EQ(to_c.size(), 2u);  // the forward, then the cancel
  auto m = decode_sensing_control(to_c[1].payload.span());
  ASSERT_TRUE(m);
  ASSERT_EQ(m->index(), 2u);
  EXPECT_EQ(std::get<CancelMsg>(*m).interest_id, sensing_interest_id(temp()));
  EXPECT_EQ(std::get<CancelMsg>(*m).origin, c.id());
  EXPECT_EQ(SensingStats::get(c.st->stats.cancels_received), 1u);
  {
    std::lock_guard lk(c.st->scheduler_mu);
    EXPECT_EQ(c.st->scheduler->active(), 0u);
  }
  {
    std::lock_guard lk(b.st->cache_mu);
    EXPECT_EQ(b.st->cache.held_attestation(temp_key(c.id())), nullptr);
  }
  // A second departure of the same peer sends nothing more.
  sensing_peer_departed(b.n, a.id(), T0 + 3 * kSec);
  pump(T0 + 3 * kSec);
  EXPECT_EQ(sent(b.id(), c.id(), kSensingControlSubprotocol).size(), 2u);
}

TEST_F(SensingNodesTest, AnUnreachableOriginBreaksItsStreamsAndClearsItsFloors) {
  register_a(Duration::from_secs(1), T0);
  for (int i = 1; i <= 2; ++i) {
    emission_pass(c.n, T0 + i * kSec);
    pump(T0 + i * kSec);
  }
  {
    std::lock_guard lk(b.st->table_mu);
    (void)b.st->table.set_min_interval(temp_key(c.id()), Duration::from_millis(500), T0 + 2 * kSec);
    ASSERT_TRUE(b.st->table.find(temp_key(c.id()))->min_interval.has_value());
  }
  sensing_origin_unreachable(b.n, c.id(), T0 + 2 * kSec);
  sensing_origin_unreachable(a.n, c.id(), T0 + 2 * kSec);
  {
    std::lock_guard lk(b.st->table_mu);
    EXPECT_FALSE(b.st->table.find(temp_key(c.id()))->min_interval.has_value());
  }
  std::lock_guard lk(a.st->cache_mu);
  EXPECT_EQ(a.st->cache.tracker().find(temp_key(c.id()))->state, ContinuityState::Broken);
}

TEST_F(SensingNodesTest, AFailedPeerBreaksTheStreamsReachedThroughIt) {
  register_a(Duration::from_secs(1), T0);
  for (int i = 1; i <= 2; ++i) {
    emission_pass(c.n, T0 + i * kSec);
    pump(T0 + i * kSec);
  }
  // At A: C is reached through B, which failed.
  const uint64_t changed = a.st->sensing_changed.load();
  sensing_peer_failed(a.n, b.id(), T0 + 2 * kSec, [&](uint64_t origin) { return origin == c.id(); });
  {
    std::lock_guard lk(a.st->cache_mu);
    EXPECT_EQ(a.st->cache.tracker().find(temp_key(c.id()))->state, ContinuityState::Broken);
  }
  EXPECT_EQ(a.st->sensing_changed.load(), changed + 1);
  // At B: C is reached directly; A's subscription goes and C is told once.
  sensing_peer_failed(b.n, a.id(), T0 + 2 * kSec, [](uint64_t) { return false; });
  pump(T0 + 2 * kSec);
  EXPECT_EQ(SensingStats::get(c.st->stats.cancels_received), 1u);
  std::lock_guard lk(b.st->cache_mu);
  EXPECT_EQ(b.st->cache.tracker().find(temp_key(c.id())), nullptr);
}

TEST_F(SensingNodesTest, OrganisationAudienceMembersReceiveTheRelayedStreamThroughTheirOwnDelivery) {
  // D, a member of B's organisation audience for C's stream; no engine
  // subscriber, no table subscription of its own.
  Node d = make(4);
  d.n.state = d.st;
  d.n.local_node_id = d.keys.node_id();
  d.n.keypair = d.keys;
  d.n.send = [](uint64_t, uint64_t, uint16_t, Bytes) {};
  by_id[d.id()] = &d;
  register_a(Duration::from_secs(1), T0);
  Id32 org{};
  org.fill(0x0A);
  ASSERT_TRUE(add_org_audience_member(b.n, temp_key(c.id()), d.id(), org, Duration::from_secs(2),
                                      Duration::from_secs(30), T0));
  for (int i = 1; i <= 4; ++i) {
    emission_pass(c.n, T0 + i * kSec);
    pump(T0 + i * kSec);
  }
  // Every second to A (engine), every other second to D (its 2 s interval),
  // each C's verified attestation on the live stream.
  EXPECT_EQ(sent(b.id(), a.id(), kSensingAttestationSubprotocol).size(), 4u);
  const auto at_d = sent(b.id(), d.id(), kSensingAttestationSubprotocol);
  ASSERT_EQ(at_d.size(), 2u);
  for (const auto& m : at_d) {
    EXPECT_EQ(m.stream, kSensingAttestationLiveStream);
    auto s = decode_sensing_attestation(m.payload.span());
    ASSERT_TRUE(s);
    EXPECT_TRUE(verify_sensing_attestation(*s, c.keys.entity_id()));
    EXPECT_EQ(s->body.origin, c.id());
  }
  EXPECT_EQ(SensingStats::get(b.st->stats.org_deliveries_sent), 2u);

  // A delivery whose attestation is no longer the one held is not sent.
  send_org_deliveries(b.n, {OrgDelivery{d.id(), temp_key(c.id()), Id32{}, true}}, T0 + 4 * kSec);
  EXPECT_TRUE(queue.empty());

  // D departs: nothing more reaches it, A's stream goes on; upkeep drops it.
  sensing_peer_departed(b.n, d.id(), T0 + 4 * kSec);
  for (int i = 5; i <= 7; ++i) {
    emission_pass(c.n, T0 + i * kSec);
    pump(T0 + i * kSec);
  }
  EXPECT_EQ(sent(b.id(), d.id(), kSensingAttestationSubprotocol).size(), 2u);
  EXPECT_EQ(sent(b.id(), a.id(), kSensingAttestationSubprotocol).size(), 7u);
  sensing_upkeep(b.n, T0 + 7 * kSec);
  std::lock_guard lk(b.st->org_delivery_mu);
  ASSERT_TRUE(b.st->org_delivery.has_value());
  EXPECT_EQ(b.st->org_delivery->size(), 0u);
}

TEST_F(SensingNodesTest, OriginInterestTimingAndLeaseBounds) {
  const Duration lease = b.st->sensing_lease;  // 30 s
  struct Case {
    Duration interval;
    Duration lease;
    std::optional<Duration> stored_lease;  // nothing: dropped
  } cases[] = {
      {Duration::zero(), Duration::from_secs(5), std::nullopt},
      {lease.saturating_add(Duration::from_nanos(1)), Duration::from_secs(5), std::nullopt},
      {Duration::from_secs(1), Duration::zero(), std::nullopt},
      {lease, Duration::from_secs(5), Duration::from_secs(5)},
      {Duration::from_secs(1), lease.saturating_mul(3), lease},
  };
  uint8_t name_byte = 'a';
  for (const auto& cs : cases) {
    SensingInterest in = temp();
    in.name = std::string("s") + static_cast<char>(name_byte++);
    InboundSensingInterest msg{c.id(), cs.interval, cs.lease, in, false, in.subject};
    handle_sensing_interest(b.n, msg, a.id(), T0);
    const SensingStreamKey k{in.name, sensing_interest_id(in), c.id()};
    std::lock_guard lk(b.st->table_mu);
    const auto* s = b.st->table.find_subscription(k, SensingSubscriber::peer(a.id()));
    if (!cs.stored_lease) {
      EXPECT_EQ(s, nullptr) << in.name;
    } else {
      ASSERT_NE(s, nullptr) << in.name;
      EXPECT_EQ(s->lease, *cs.stored_lease) << in.name;
    }
  }
}

TEST_F(SensingNodesTest, RelayForwardsOncePerGapAndReplaysWhatItHolds) {
  // A subscribes at B, which forwards to C; C's first attestation is then
  // held at B.
  InboundSensingInterest msg{c.id(), Duration::from_secs(4), Duration::from_secs(30), temp(), false, temp().subject};
  handle_sensing_interest(b.n, msg, a.id(), T0);
  pump(T0);
  emission_pass(c.n, T0 + 2 * kSec);
  pump(T0 + 2 * kSec);
  ASSERT_EQ(sent(b.id(), c.id(), kSensingControlSubprotocol).size(), 1u);

  auto take = [&] {
    std::vector<Msg> out(queue.begin(), queue.end());
    queue.clear();
    return out;
  };
  const uint64_t p1 = 0x71, p2 = 0x72;
  msg.interval = Duration::from_secs(1);
  // A new peer: the held attestation on the replay stream, then a forward
  // (the last one was 2 s ago) at the smallest live interval.
  handle_sensing_interest(b.n, msg, p1, T0 + 2 * kSec + 50 * kMs);
  auto out = take();
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].to, p1);
  EXPECT_EQ(out[0].stream, kSensingAttestationReplayStream);
  EXPECT_EQ(out[1].to, c.id());
  auto fwd = decode_sensing_control(out[1].payload.span());
  ASSERT_TRUE(fwd);
  EXPECT_EQ(std::get<OriginInterestMsg>(*fwd).interval, Duration::from_secs(1));
  // Another within the gap (100 ms for a 30 s lease): the replay only.
  handle_sensing_interest(b.n, msg, p2, T0 + 2 * kSec + 149 * kMs);
  out = take();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].to, p2);
  EXPECT_EQ(SensingStats::get(b.st->stats.forwards_throttled), 1u);
  // A renewal after the gap: forwarded, and no second replay.
  handle_sensing_interest(b.n, msg, p1, T0 + 2 * kSec + 150 * kMs);
  out = take();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].to, c.id());
}

TEST_F(SensingNodesTest, RefusedAttestationsAreCounted) {
  register_a(Duration::from_secs(1), T0);
  emission_pass(c.n, T0 + kSec);
  queue.front().stream = 0x20C03;  // neither the live nor the replay stream
  pump(T0 + kSec);
  EXPECT_EQ(SensingStats::get(b.st->stats.messages_rejected), 1u);

  emission_pass(c.n, T0 + 2 * kSec);
  ASSERT_EQ(queue.size(), 1u);
  Msg tampered = queue.front();
  queue.clear();
  auto s = decode_sensing_attestation(tampered.payload.span());
  ASSERT_TRUE(s);
  s->body.sequence += 100;  // no longer what C signed
  tampered.payload = Bytes::from_vector(std::move(*encode_sensing_attestation(*s)));
  queue.push_back(tampered);
  pump(T0 + 2 * kSec);
  EXPECT_EQ(SensingStats::get(b.st->stats.messages_rejected), 2u);
  EXPECT_TRUE(sent(b.id(), a.id(), kSensingAttestationSubprotocol).empty());

  const uint8_t junk[] = {0x09, 0x01};
  handle_attestation_event(b.n, c.id(), kSensingAttestationLiveStream, junk, T0 + 3 * kSec);
  handle_control_event(b.n, c.id(), junk, T0 + 3 * kSec);
  EXPECT_EQ(SensingStats::get(b.st->stats.messages_rejected), 4u);
}

TEST_F(SensingNodesTest, EmissionRetiresAStreamNobodyWants) {
  register_a(Duration::from_secs(1), T0);
  // C's only subscriber (B) lapsed with its 30 s lease.
  emission_pass(c.n, T0 + 31 * kSec);
  EXPECT_TRUE(queue.empty());
  std::lock_guard lk(c.st->scheduler_mu);
  EXPECT_EQ(c.st->scheduler->active(), 0u);
}

// A peer-chosen interval and lease at the largest duration must not stop
// the upkeep: every deadline and next-allowed instant saturates.
TEST_F(SensingNodesTest, UpkeepSaturatesAtTheEndOfTime) {
  b.st->sensing_lease = Duration::max();
  InboundSensingInterest msg{c.id(), Duration::max(), Duration::max(), temp(), false, temp().subject};
  handle_sensing_interest(b.n, msg, a.id(), T0);
  queue.clear();
  // C's attestation reaches B and goes on to A.
  SensingAttestation att;
  {
    std::lock_guard lk(c.st->scheduler_mu);
    att = c.st->scheduler->next_attestation(temp(), Duration::from_secs(1), 1);
  }
  att.event = kNoSampleEvent;
  auto signed_att = sign_sensing_attestation(c.keys, att);
  ASSERT_TRUE(signed_att);
  auto bytes = encode_sensing_attestation(*signed_att);
  ASSERT_TRUE(bytes);
  handle_attestation_event(b.n, c.id(), kSensingAttestationLiveStream, *bytes, T0 + 1);
  ASSERT_EQ(queue.size(), 1u);
  queue.clear();
  {
    std::lock_guard lk(b.st->cache_mu);
    auto* ds = b.st->cache.delivery_state(temp_key(c.id()), SensingSubscriber::peer(a.id()));
    ASSERT_NE(ds, nullptr);
    EXPECT_EQ(ds->next_allowed, kInstantMax);
    ds->pending = true;
  }
  for (Instant t : {T0 + 2, kInstantMax - 1, kInstantMax}) {
    EXPECT_NO_THROW(sensing_upkeep(b.n, t));
    EXPECT_NO_THROW(sensing_upkeep(c.n, t));
  }
}

TEST(SensingSchedulerTest, FloorFullAndCheckPeriod) {
  SensingEmissionScheduler s(Duration::from_secs(1), 42, 3);
  SensingInterest in;
  in.name = "x";
  struct Case {
    Duration interval;
    SensingEmissionScheduler::Outcome outcome;
    Duration check;
  } cases[] = {
      {Duration::from_millis(250), SensingEmissionScheduler::Outcome::Floor, {}},
      {Duration::from_millis(999), SensingEmissionScheduler::Outcome::Floor, {}},
      {Duration::from_secs(1), SensingEmissionScheduler::Outcome::Scheduled, Duration::from_secs(1)},
      {Duration::from_secs(4), SensingEmissionScheduler::Outcome::Scheduled, Duration::from_secs(2)},
  };
  for (const auto& c : cases) {
    auto r = s.schedule(in, c.interval, T0);
    EXPECT_EQ(r.outcome, c.outcome);
    if (r.outcome == SensingEmissionScheduler::Outcome::Floor) {
      EXPECT_EQ(r.floor, Duration::from_secs(1));
    }
    if (r.outcome == SensingEmissionScheduler::Outcome::Scheduled) {
      EXPECT_EQ(s.find(sensing_interest_id(in))->check_period, c.check);
    }
  }
  EXPECT_EQ(s.active(), 1u);
  // 1,024 streams at most; one already scheduled may still be re-scheduled.
  for (int i = 1; i < 1024; ++i) {
    SensingInterest more;
    more.name = "n" + std::to_string(i);
    ASSERT_EQ(s.schedule(more, Duration::from_secs(2), T0).outcome, SensingEmissionScheduler::Outcome::Scheduled);
  }
  SensingInterest extra;
  extra.name = "extra";
  EXPECT_EQ(s.schedule(extra, Duration::from_secs(2), T0).outcome, SensingEmissionScheduler::Outcome::Full);
  EXPECT_EQ(s.schedule(in, Duration::from_secs(2), T0).outcome, SensingEmissionScheduler::Outcome::Scheduled);

  // A removal with an older snapshot leaves a newer schedule in place.
  const uint64_t before = s.counter();
  s.schedule(in, Duration::from_secs(3), T0);
  EXPECT_FALSE(s.remove(sensing_interest_id(in), before));
  EXPECT_TRUE(s.remove(sensing_interest_id(in), s.counter()));
  EXPECT_EQ(s.active(), 1023u);
}

TEST(SensingSchedulerTest, DueStreamsAndAttestationFields) {
  SensingEmissionScheduler s(Duration::zero(), 42, 3);
  EXPECT_EQ(s.floor(), Duration::from_millis(50));
  SensingInterest in;
  in.name = "x";
  in.subject.fill(9);
  ASSERT_EQ(s.schedule(in, Duration::from_secs(2), T0).outcome, SensingEmissionScheduler::Outcome::Scheduled);
  EXPECT_EQ(s.earliest_due(), T0 + kSec);
  EXPECT_TRUE(s.take_due(T0 + kSec - 1).empty());
  ASSERT_EQ(s.take_due(T0 + kSec).size(), 1u);
  EXPECT_EQ(s.earliest_due(), T0 + 2 * kSec);
  const SensingAttestation a = s.next_attestation(in, Duration::from_secs(1), 77);
  EXPECT_EQ(a.origin, 42u);
  EXPECT_EQ(a.epoch, 3u);
  EXPECT_EQ(a.revision, 77u);
  EXPECT_EQ(a.sequence, 0u);
  EXPECT_EQ(a.subject, in.subject);
  EXPECT_EQ(a.interest_id, sensing_interest_id(in));
  EXPECT_FALSE(a.window.has_value());
  EXPECT_EQ(s.next_attestation(in, Duration::from_secs(1), 77).sequence, 1u);
  // A next-due at the end of time stays there.
  ASSERT_EQ(s.take_due(kInstantMax).size(), 1u);
  EXPECT_EQ(s.earliest_due(), kInstantMax);
}


// ---- organisation-bound interests ----

SensingScope node_scope(uint64_t id) {
  SensingScope s;
  s.kind = SensingScope::Kind::Node;
  s.node = id;
  return s;
}

// A stand-in for a node's organisation state: records by identity, epochs,
// and a proof check that accepts the proofs of listed members.
struct FakeOrg {
  Id32 org_id{};
  OrgStateNow now;
  std::map<uint64_t, bool> members;  // sender -> its proof is good
  bool has_membership = true;

  FakeOrg() {
    org_id.fill(0x0A);
    now.membership = std::make_shared<int>(1);
    now.audience_key = std::make_shared<int>(2);
    now.audience_key_epoch = 4;
    now.org_epoch = 9;
  }
  OrgProofSnapshot snapshot() const {
    return {now.membership, now.audience_key, now.audience_key_epoch, now.org_epoch, now.flag};
  }
  SensingOrgHooks hooks() {
    SensingOrgHooks h;
    h.own_commitment = [this]() -> std::optional<Id32> {
      if (!has_membership) return std::nullopt;
      return org_audience_digest(org_id);
    };
    h.check = [this](const OrgProofRequest& r, OrgAudienceCounters&) {
      OrgProofCheck c;
      if (!has_membership) return c;
      c.kind = OrgProofCheck::Kind::Refused;
      auto it = members.find(r.sender);
      if (it == members.end() || !it->second || (r.proof[0] != 0xAA && r.proof[0] != 0xBB)) return c;
      c.kind = OrgProofCheck::Kind::Accepted;
      c.snapshot = snapshot();
      c.org_id = org_id;
      return c;
    };
    h.current = [this](const OrgProofSnapshot& snap) {
      return org_snapshot_matches(snap, has_membership ? &now : nullptr);
    };
    h.own_proof = [this](const Id32& id, uint64_t) -> std::optional<OrgAudienceProofBytes> {
      if (!has_membership || id != org_id) return std::nullopt;
      OrgAudienceProofBytes p;
      p.fill(0xBB);
      return p;
    };
    return h;
  }
};

TEST(OrgProofSnapshotTest, MatchesOnlyTheVeryStateItSaw) {
  const auto m = std::make_shared<int>(1), k = std::make_shared<int>(2);
  const OrgStateNow base{m, k, false, 4, 9, false};
  const OrgProofSnapshot seen{m, k, 4, 9, false};
  EXPECT_TRUE(org_snapshot_matches(seen, &base));
  EXPECT_FALSE(org_snapshot_matches(seen, nullptr));
  struct Case {
    const char* what;
    OrgStateNow now;
    OrgProofSnapshot snap;
  } cases[] = {
      {"membership replaced", {std::make_shared<int>(1), k, false, 4, 9, false}, seen},
      {"audience key replaced", {m, std::make_shared<int>(2), false, 4, 9, false}, seen},
      {"audience key closed", {m, k, true, 4, 9, false}, seen},
      {"audience key epoch moved", {m, k, false, 5, 9, false}, seen},
      {"organisation epoch moved", {m, k, false, 4, 10, false}, seen},
      {"organisation epoch unknown now", {m, k, false, 4, kUnknownOrgEpoch, false}, {m, k, 4, kUnknownOrgEpoch, false}},
      {"flag set now", {m, k, false, 4, 9, true}, seen},
      {"flag set in the snapshot", {m, k, false, 4, 9, true}, {m, k, 4, 9, true}},
      {"no records in the snapshot", base, {nullptr, nullptr, 4, 9, false}},
  };
  for (const auto& c : cases) EXPECT_FALSE(org_snapshot_matches(c.snap, &c.now)) << c.what;
}

class SensingOrgTest : public SensingNodesTest {
 protected:
  FakeOrg org_b, org_c;
  void SetUp() override {
    SensingNodesTest::SetUp();
    b.n.org = org_b.hooks();
    c.n.org = org_c.hooks();
    org_b.members[a.id()] = true;
    org_c.members[b.id()] = true;
  }
  Bytes org_forward(uint8_t proof_byte, Duration interval = Duration::from_secs(1)) const {
    SensingInterest in = temp();
    in.scope = node_scope(c.id());
    OrgAudienceProofBytes proof;
    proof.fill(proof_byte);
    auto bytes = encode_sensing_control(build_attested_forward_message(in, c.id(), interval, Duration::from_secs(30), proof));
    return Bytes::from_vector(std::move(*bytes));
  }
  // The audience `member` belongs to in the node's organisation-audience
  // delivery of `key`; nothing when it is no live member.
  template <class Node>
  static std::optional<Id32> member_audience(Node& x, const SensingStreamKey& key, uint64_t member) {
    std::lock_guard lk(x.st->org_delivery_mu);
    if (!x.st->org_delivery) return std::nullopt;
    const OrgAudienceMember* m = x.st->org_delivery->find(key, member);
    if (!m || m->status != kOrgMemberLive) return std::nullopt;
    return m->audience;
  }
  static SensingStreamKey org_key(uint64_t origin) {
    SensingInterest in = temp();
    in.scope = node_scope(origin);
    return {"temp", sensing_interest_id(in), origin};
  }
};

TEST_F(SensingOrgTest, AProvenInterestSubscribesForTheOrganisationAndTravelsOnWithTheRelaysProof) {
  handle_control_event(b.n, a.id(), org_forward(0xAA).span(), T0);
  // A is a member of the organisation's audience of the stream, not a Peer
  // subscriber: the stream is held for the audience as a whole.
  EXPECT_EQ(member_audience(b, org_key(c.id()), a.id()), org_audience_digest(org_b.org_id));
  {
    std::lock_guard lk(b.st->table_mu);
    EXPECT_EQ(b.st->table.find_subscription(org_key(c.id()), SensingSubscriber::peer(a.id())), nullptr);
    const auto* sub = b.st->table.find_subscription(org_key(c.id()), SensingSubscriber::audience());
    ASSERT_NE(sub, nullptr);
    EXPECT_EQ(sub->audience, org_audience_digest(org_b.org_id));
  }
  // B forwards an organisation-bound interest carrying its own proof.
  ASSERT_EQ(queue.size(), 1u);
  auto m = decode_sensing_control(queue.front().payload.span());
  ASSERT_TRUE(m);
  ASSERT_EQ(m->index(), 4u);
  OrgAudienceProofBytes own;
  own.fill(0xBB);
  EXPECT_EQ(std::get<OrgOriginInterestMsg>(*m).proof, own);
  EXPECT_EQ(queue.front().to, c.id());
  // C (the origin, whose organisation knows B) subscribes B the same way.
  pump(T0);
  EXPECT_EQ(member_audience(c, org_key(c.id()), b.id()), org_audience_digest(org_c.org_id));
  std::lock_guard lk(c.st->table_mu);
  EXPECT_EQ(c.st->table.find_subscription(org_key(c.id()), SensingSubscriber::peer(b.id())), nullptr);
  const auto* sub = c.st->table.find_subscription(org_key(c.id()), SensingSubscriber::audience());
  ASSERT_NE(sub, nullptr);
  EXPECT_EQ(sub->audience, org_audience_digest(org_c.org_id));
}

// At the origin, every member of the organisation's audience is served by
// one Audience subscription at the members' smallest interval, each member
// paced by its own; cancels end the memberships, and the last one the
// subscription and the emission.
TEST_F(SensingOrgTest, MembersAtTheOriginShareOneAudienceSubscriptionUntilTheLastCancels) {
  org_c.members[a.id()] = true;
  const SensingStreamKey key = org_key(c.id());
  handle_control_event(c.n, a.id(), org_forward(0xAA, Duration::from_secs(2)).span(), T0);
  handle_control_event(c.n, b.id(), org_forward(0xAA, Duration::from_secs(1)).span(), T0);
  const auto audience_interval = [&]() -> std::optional<Duration> {
    std::lock_guard lk(c.st->table_mu);
    const auto* sub = c.st->table.find_subscription(key, SensingSubscriber::audience());
    if (!sub) return std::nullopt;
    EXPECT_EQ(c.st->table.find(key)->subscriptions.size(), 1u);  // no Peer subscriber
    return sub->interval;
  };
  EXPECT_EQ(audience_interval(), Duration::from_secs(1));
  for (int i = 1; i <= 4; ++i) {
    emission_pass(c.n, T0 + i * kSec);
    while (!queue.empty()) {  // kept off the members' own intake
      log.push_back(queue.front());
      queue.pop_front();
    }
  }
  EXPECT_EQ(sent(c.id(), b.id(), kSensingAttestationSubprotocol).size(), 4u);
  EXPECT_EQ(sent(c.id(), a.id(), kSensingAttestationSubprotocol).size(), 2u);
  EXPECT_EQ(SensingStats::get(c.st->stats.org_deliveries_sent), 6u);

  const auto cancel = [&](uint64_t from) {
    auto bytes = encode_sensing_control(build_cancel_message(key.interest_id, c.id()));
    ASSERT_TRUE(bytes);
    handle_control_event(c.n, from, *bytes, T0 + 5 * kSec);
  };
  // B (1 s) leaves: the subscription follows A's 2 s.
  cancel(b.id());
  EXPECT_FALSE(member_audience(c, key, b.id()));
  EXPECT_EQ(audience_interval(), Duration::from_secs(2));
  // A leaves too: nothing is left of the stream, and it is no longer emitted.
  cancel(a.id());
  EXPECT_FALSE(audience_interval());
  std::lock_guard lk(c.st->scheduler_mu);
  EXPECT_EQ(c.st->scheduler->active(), 0u);
}

// A member asking below the origin's floor gets the floor notice, as a Peer
// subscriber would, and leaves the audience; the members at or above the
// floor keep the stream.
TEST_F(SensingOrgTest, AMemberBelowTheOriginsFloorGetsTheNoticeAndTheOthersKeepTheStream) {
  {
    std::lock_guard lk(c.st->scheduler_mu);
    c.st->scheduler.emplace(Duration::from_secs(1), c.id(), 7);
  }
  org_c.members[a.id()] = true;
  const SensingStreamKey key = org_key(c.id());
  handle_control_event(c.n, a.id(), org_forward(0xAA, Duration::from_secs(2)).span(), T0);
  handle_control_event(c.n, b.id(), org_forward(0xAA, Duration::from_millis(250)).span(), T0);
  std::vector<Msg> to_b;
  for (const auto& m : queue)
    if (m.to == b.id()) to_b.push_back(m);
  ASSERT_EQ(to_b.size(), 1u);
  EXPECT_EQ(to_b[0].stream, kSensingAttestationLiveStream);
  auto notice = decode_sensing_attestation(to_b[0].payload.span());
  ASSERT_TRUE(notice);
  EXPECT_EQ(notice->body.period, Duration::from_secs(1));
  EXPECT_EQ(notice->body.event, kOwnAttestationEvent);
  EXPECT_FALSE(member_audience(c, key, b.id()));
  EXPECT_TRUE(member_audience(c, key, a.id()));
  {
    std::lock_guard lk(c.st->table_mu);
    const auto* sub = c.st->table.find_subscription(key, SensingSubscriber::audience());
    ASSERT_NE(sub, nullptr);
    EXPECT_EQ(sub->interval, Duration::from_secs(2));
  }
  std::lock_guard lk(c.st->scheduler_mu);
  EXPECT_EQ(c.st->scheduler->active(), 1u);
}

TEST_F(SensingOrgTest, ProofsThatDoNotHoldGoNoFurther) {
  struct Case {
    const char* what;
    uint8_t proof_byte;
    bool membership;
    uint64_t missing, refused;
  } cases[] = {
      {"a bad proof", 0x00, true, 0, 1},
      {"no organisation here", 0xAA, false, 1, 0},
  };
  for (const auto& cs : cases) {
    org_b.has_membership = cs.membership;
    const uint64_t missing = SensingStats::get(b.st->stats.attestation_context_missing);
    const uint64_t refused = SensingStats::get(b.st->stats.attestation_context_refused);
    handle_control_event(b.n, a.id(), org_forward(cs.proof_byte).span(), T0);
    EXPECT_EQ(SensingStats::get(b.st->stats.attestation_context_missing) - missing, cs.missing) << cs.what;
    EXPECT_EQ(SensingStats::get(b.st->stats.attestation_context_refused) - refused, cs.refused) << cs.what;
    EXPECT_TRUE(queue.empty()) << cs.what;
    std::lock_guard lk(b.st->table_mu);
    EXPECT_EQ(b.st->table.find(org_key(c.id())), nullptr) << cs.what;
  }
  // An interval out of bounds is counted before any proof is looked at.
  org_b.has_membership = true;
  const uint64_t rejected = SensingStats::get(b.st->stats.messages_rejected);
  handle_control_event(b.n, a.id(), org_forward(0xAA, Duration::zero()).span(), T0);
  EXPECT_EQ(SensingStats::get(b.st->stats.messages_rejected), rejected + 1);
}

TEST_F(SensingOrgTest, RefusedProofsPutTheSenderInCooldownAndAnAcceptedOneClearsItsStrikes) {
  // Three refusals within a minute block the sender for 10 s.
  b.n.strikes = std::make_shared<PeerStrikes>(PeerStrikeSettings{3, Duration::from_secs(60), Duration::from_secs(10)});
  const auto subscribed = [&](uint64_t sender) { return member_audience(b, org_key(c.id()), sender).has_value(); };
  const auto rejected = [&] { return SensingStats::get(b.st->stats.messages_rejected); };
  handle_control_event(b.n, a.id(), org_forward(0x00).span(), T0);
  handle_control_event(b.n, a.id(), org_forward(0x00).span(), T0);
  // A proof that holds forgives both strikes: two more refusals do not block.
  handle_control_event(b.n, a.id(), org_forward(0xAA).span(), T0);
  EXPECT_TRUE(subscribed(a.id()));
  handle_control_event(b.n, a.id(), org_forward(0x00).span(), T0);
  handle_control_event(b.n, a.id(), org_forward(0x00).span(), T0);
  EXPECT_FALSE(b.n.strikes->is_blocked(a.id(), T0));
  handle_control_event(b.n, a.id(), org_forward(0x00).span(), T0);
  EXPECT_EQ(SensingStats::get(b.st->stats.attestation_context_refused), 5u);
  EXPECT_TRUE(b.n.strikes->is_blocked(a.id(), T0));
  // Blocked: even a good proof is dropped unread, counted as rejected.
  const uint64_t before = rejected();
  handle_control_event(b.n, a.id(), org_forward(0xAA).span(), T0 + 10 * kSec - 1);
  EXPECT_EQ(rejected(), before + 1);
  // Another sender is heard meanwhile.
  org_b.members[99] = true;
  handle_control_event(b.n, 99, org_forward(0xAA).span(), T0 + 10 * kSec - 1);
  EXPECT_EQ(rejected(), before + 1);
  EXPECT_TRUE(subscribed(99));
  // The block passes at its deadline.
  handle_control_event(b.n, a.id(), org_forward(0xAA).span(), T0 + 10 * kSec);
  EXPECT_EQ(rejected(), before + 1);
  EXPECT_FALSE(b.n.strikes->is_blocked(a.id(), T0 + 10 * kSec));
}

TEST_F(SensingOrgTest, AProofCheckedBeforeTheMembershipWasReplacedIsStale) {
  SensingInterest in = temp();
  in.scope = node_scope(c.id());
  const OrgProofSnapshot seen = org_b.snapshot();
  org_b.now.membership = std::make_shared<int>(1);  // replaced after the check
  InboundSensingInterest msg{c.id(), Duration::from_secs(1), Duration::from_secs(30), in, true, org_b.org_id};
  handle_sensing_interest(b.n, msg, a.id(), T0, &seen);
  EXPECT_EQ(SensingStats::get(b.st->stats.org_interest_stale), 1u);
  // Without a snapshot, or a plain interest with one: dropped, uncounted.
  handle_sensing_interest(b.n, msg, a.id(), T0);
  msg.org_bound = false;
  handle_sensing_interest(b.n, msg, a.id(), T0, &seen);
  EXPECT_EQ(SensingStats::get(b.st->stats.org_interest_stale), 1u);
  EXPECT_TRUE(queue.empty());
  std::lock_guard lk(b.st->table_mu);
  EXPECT_EQ(b.st->table.find(org_key(c.id())), nullptr);
}

TEST_F(SensingOrgTest, APlainInterestMayNotAddressTheOrganisationAudience) {
  SensingInterest in = temp();
  in.subject = org_audience_digest(org_b.org_id);
  const Duration one = Duration::from_secs(1), lease = Duration::from_secs(30);
  SensingInterestMsg reg;
  reg.interest = interest_block_of(in);
  reg.subject = in.subject;
  reg.interval = one;
  reg.lease = lease;
  reg.interest_id = sensing_interest_id(in);
  reg.subscriber = a.id();
  for (const SensingControl& m : {SensingControl{reg}, build_forward_message(in, c.id(), one, lease)}) {
    const uint64_t rejected = SensingStats::get(b.st->stats.messages_rejected);
    auto bytes = encode_sensing_control(m);
    ASSERT_TRUE(bytes);
    handle_control_event(b.n, a.id(), *bytes, T0);
    EXPECT_EQ(SensingStats::get(b.st->stats.messages_rejected), rejected + 1) << m.index();
  }
  EXPECT_TRUE(queue.empty());
  EXPECT_EQ(SensingStats::get(b.st->stats.interests_accepted), 0u);
  // Another subject passes.
  handle_sensing_interest(b.n, InboundSensingInterest{c.id(), one, lease, temp(), false, temp().subject}, a.id(), T0);
  EXPECT_EQ(queue.size(), 1u);
}

// ---- target counts ----

TEST_F(SensingNodesTest, TheNodesTargetCountsShapeTheRegistration) {
  SensingCandidate other = offer[0];
  other.node_id = 99;
  offer.push_back(other);  // C first, then 99
  struct Case {
    SensingTargetConfig targets;
    SensingCardinality::Kind cardinality;
    std::vector<uint64_t> origins;  // empty: unrouted
  } cases[] = {
      {{1, 1, 8, 64}, SensingCardinality::Kind::Default, {c.id(), 99}},
      {{1, 0, 8, 64}, SensingCardinality::Kind::Default, {c.id()}},
      {{2, 0, 8, 64}, SensingCardinality::Kind::Default, {c.id(), 99}},
      {{1, 0, 8, 2}, SensingCardinality::Kind::All, {c.id(), 99}},
      {{1, 0, 8, 1}, SensingCardinality::Kind::All, {}},
  };
  uint64_t unrouted = 0;
  for (const auto& cs : cases) {
    b.n.targets = cs.targets;
    SensingInterest in = temp();
    in.cardinality.kind = cs.cardinality;
    {
      std::lock_guard lk(b.st->provider_mu);
      b.st->provider.interest_registrations.clear();
    }
    ASSERT_TRUE(register_sensing_interest(a.n, b.id(), in, Duration::from_secs(1), Duration::from_secs(30), T0));
    pump(T0);
    std::lock_guard lk(b.st->provider_mu);
    const auto& regs = b.st->provider.interest_registrations;
    if (cs.origins.empty()) {
      EXPECT_TRUE(regs.empty());
      EXPECT_EQ(SensingStats::get(b.st->stats.register_unrouted), ++unrouted);
      continue;
    }
    ASSERT_EQ(regs.size(), 1u);
    EXPECT_EQ(regs.begin()->second.origins, cs.origins);
  }
}

// ---- providers ----

struct Scripted : SensingProvider {
  std::function<std::optional<ProviderSample>()> next;
  std::optional<ProviderSample> sample(const SensingInterest&) override { return next(); }
};

TEST_F(SensingNodesTest, EmissionSignsWhatTheProviderSamples) {
  auto p = std::make_shared<Scripted>();
  c.st->providers.put("temp", p);
  register_a(Duration::from_secs(1), T0);
  struct Case {
    std::optional<ProviderSample> sample;
    SensingEvent event;
    uint8_t status;
    std::optional<Duration> window;
  } cases[] = {
      {ProviderSample::of(513), {1, 513}, 1, std::nullopt},
      {ProviderSample::at(Duration{1700000000, 5}), {0, 0}, 0, Duration{1700000000, 5}},
      {ProviderSample{ProviderSample::Kind::Kind4, {}, 0}, {4, 0}, 2, std::nullopt},
      {std::nullopt, {3, 0}, 2, std::nullopt},
  };
  Instant t = T0;
  for (const auto& cs : cases) {
    p->next = [&] { return cs.sample; };
    t += kSec;
    emission_pass(c.n, t);
    ASSERT_EQ(queue.size(), 1u);
    auto s = decode_sensing_attestation(queue.front().payload.span());
    ASSERT_TRUE(s);
    EXPECT_EQ(s->body.event, cs.event);
    EXPECT_EQ(s->body.status, cs.status);
    EXPECT_EQ(s->body.window, cs.window);
    EXPECT_TRUE(verify_sensing_attestation(*s, c.keys.entity_id()));
    pump(t);
  }
  EXPECT_EQ(SensingStats::get(c.st->stats.attestations_signed), 4u);
}

TEST_F(SensingNodesTest, WithoutACurrentProviderNothingIsSigned) {
  register_a(Duration::from_secs(1), T0);
  // No provider: the stream stays scheduled, nothing is signed or sent.
  ASSERT_TRUE(c.st->providers.remove("temp"));
  emission_pass(c.n, T0 + kSec);
  EXPECT_TRUE(queue.empty());
  EXPECT_EQ(SensingStats::get(c.st->stats.samples_unprovided), 1u);
  {
    std::lock_guard lk(c.st->scheduler_mu);
    EXPECT_EQ(c.st->scheduler->active(), 1u);
  }
  // A provider replaced while it samples: its sample is discarded.
  auto p = std::make_shared<Scripted>();
  p->next = [&]() -> std::optional<ProviderSample> {
    c.st->providers.put("temp", std::make_shared<NoSample>());
    return ProviderSample::of(1);
  };
  c.st->providers.put("temp", p);
  emission_pass(c.n, T0 + 2 * kSec);
  EXPECT_TRUE(queue.empty());
  EXPECT_EQ(SensingStats::get(c.st->stats.samples_discarded), 1u);
  EXPECT_EQ(SensingStats::get(c.st->stats.attestations_signed), 0u);
  // The replacement serves the next pass.
  emission_pass(c.n, T0 + 3 * kSec);
  EXPECT_EQ(queue.size(), 1u);
}

// ---- audience expectations ----

TEST_F(SensingNodesTest, AnExpectedAttestationIsTakenOnceFromTheExpectedSigner) {
  auto attestation = [&](uint64_t revision) {
    SensingAttestation att;
    {
      std::lock_guard lk(c.st->scheduler_mu);
      att = c.st->scheduler->next_attestation(temp(), Duration::from_secs(1), revision);
    }
    att.event = kNoSampleEvent;
    auto bytes = encode_sensing_attestation(*sign_sensing_attestation(c.keys, att));
    return std::pair(att, std::move(*bytes));
  };
  const auto id = sensing_interest_id(temp());
  auto held = [&]() -> std::optional<SensingAttestation> {
    std::lock_guard lk(a.st->cache_mu);
    const auto* h = a.st->cache.held_attestation(temp_key(c.id()));
    return h ? std::optional(h->body) : std::nullopt;
  };
  auto expect = [&](const identity::EntityKeypair& signer, Instant deadline) {
    std::lock_guard lk(a.st->expectations_mu);
    ASSERT_TRUE(a.st->expectations.expect("temp", id, AudienceExpectation{signer.entity_id().bytes, 1, 0, deadline}, T0));
  };

  // Nobody subscribed and nothing expected: dropped without a count.
  auto [first, first_bytes] = attestation(1);
  handle_attestation_event(a.n, c.id(), kSensingAttestationLiveStream, first_bytes, T0);
  EXPECT_FALSE(held());

  // Expected from B, signed by C: contradicted, counted, not taken.
  expect(b.keys, T0 + kSec);
  handle_attestation_event(a.n, c.id(), kSensingAttestationLiveStream, first_bytes, T0);
  EXPECT_EQ(SensingStats::get(a.st->stats.origin_rejected), 1u);
  EXPECT_FALSE(held());

  // Expected from C: taken once, continuity started, expectation consumed.
  expect(c.keys, T0 + kSec);
  handle_attestation_event(a.n, c.id(), kSensingAttestationLiveStream, first_bytes, T0);
  EXPECT_EQ(held(), first);
  EXPECT_EQ(SensingStats::get(a.st->stats.expectations_met), 1u);
  {
    std::lock_guard lk(a.st->cache_mu);
    EXPECT_NE(a.st->cache.tracker().find(temp_key(c.id())), nullptr);
  }
  auto [second, second_bytes] = attestation(2);
  handle_attestation_event(a.n, c.id(), kSensingAttestationLiveStream, second_bytes, T0);
  EXPECT_EQ(held(), first);

  // A lapsed expectation takes nothing.
  expect(c.keys, T0 + kSec);
  handle_attestation_event(a.n, c.id(), kSensingAttestationLiveStream, second_bytes, T0 + kSec);
  EXPECT_EQ(held(), first);
  EXPECT_EQ(SensingStats::get(a.st->stats.expectations_met), 1u);
  // The upkeep drops it.
  sensing_upkeep(a.n, T0 + kSec);
  std::lock_guard lk(a.st->expectations_mu);
  EXPECT_EQ(a.st->expectations.size(), 0u);
}

TEST(AudienceExpectationsTest, BoundedWithLapsedEntriesMadeRoomFor) {
  AudienceExpectations e;
  constexpr Instant T = 100;
  InterestId id{};
  for (size_t i = 0; i < AudienceExpectations::kMaxExpectations; ++i) {
    ASSERT_TRUE(e.expect("s" + std::to_string(i), id, AudienceExpectation{{}, 0, 0, i == 0 ? T : T + 10}, T - 1));
  }
  // Full of live ones: a new key is refused, an existing one replaced.
  EXPECT_FALSE(e.expect("new", id, AudienceExpectation{{}, 0, 0, T + 10}, T - 1));
  EXPECT_TRUE(e.expect("s1", id, AudienceExpectation{{}, 0, 7, T + 10}, T - 1));
  EXPECT_EQ(e.live("s1", id, T)->value, 7u);
  // Once one has lapsed, it makes room.
  EXPECT_TRUE(e.expect("new", id, AudienceExpectation{{}, 0, 0, T + 10}, T));
  EXPECT_EQ(e.size(), AudienceExpectations::kMaxExpectations);
  EXPECT_FALSE(e.live("s0", id, T));
  EXPECT_TRUE(e.take("new", id));
  EXPECT_FALSE(e.take("new", id));
}

}  // namespace sensing_node_ops_test
}  // namespace zor::mesh::sensing
