// Sensing plans on one node with a recording sender, on injected instants.
#include <gtest/gtest.h>

#include "mesh/sensing/node_ops.h"
#include "mesh/sensing/plan.h"
#include "mesh/sensing/scheduler.h"
#include "mesh/sensing_state.h"

namespace zor::mesh::sensing {
namespace sensing_plan_test {

constexpr Instant kSec = 1'000'000'000ull;
constexpr Instant kMs = 1'000'000ull;
constexpr Instant T0 = 1000 * kSec;
constexpr uint64_t kSelf = 11;
constexpr uint64_t kOrigin = 22;

struct Sent {
  uint64_t to;
  uint64_t stream;
  uint16_t kind;
  Bytes payload;
};

class SensingPlanTest : public ::testing::Test {
 protected:
  std::shared_ptr<SensingState> st = std::make_shared<SensingState>();
  SensingNode n;
  std::vector<Sent> sent;

  void SetUp() override {
    st->enabled = true;
    st->audience_id.fill(0x5A);
    n.state = st;
    n.local_node_id = kSelf;
    n.send = [this](uint64_t to, uint64_t stream, uint16_t kind, Bytes p) {
      sent.push_back({to, stream, kind, std::move(p)});
    };
  }

  static std::shared_ptr<const SensingInterest> temp(uint8_t subject = 0x5A, const char* name = "temp") {
    auto i = std::make_shared<SensingInterest>();
    i->name = name;
    i->subject.fill(subject);
    return i;
  }
  static SensingStreamKey key_of(const SensingInterest& i, uint64_t origin) {
    return {i.name, sensing_interest_id(i), origin};
  }

  SensingPlanOutcome plan(SensingPlanJob job, uint64_t origin = kOrigin, Instant now = T0, bool act = true) {
    return plan_sensing_interest(n, act, origin, job, nullptr, false, now);
  }
  std::vector<OriginInterestMsg> forwards() const {
    std::vector<OriginInterestMsg> out;
    for (const auto& s : sent) {
      auto m = decode_sensing_control(s.payload.span());
      if (m && m->index() == 1) out.push_back(std::get<OriginInterestMsg>(*m));
    }
    return out;
  }
};

TEST(SensingPlanGapTest, HalfTheLeaseAtMost100ms) {
  struct Case {
    Duration lease, gap;
  } cases[] = {
      {Duration::from_secs(30), Duration::from_millis(100)},
      {Duration::from_millis(150), Duration::from_millis(75)},
      {Duration::from_millis(1500), Duration::from_millis(100)},
      {Duration{1, 0}, Duration::from_millis(100)},
      {Duration::from_nanos(199'999'999), Duration::from_nanos(99'999'999)},
  };
  for (const auto& c : cases) EXPECT_EQ(plan_forward_gap(c.lease), c.gap) << c.lease.debug();
}

TEST_F(SensingPlanTest, IntervalMustLieWithinTheLease) {
  struct Case {
    Duration interval;
    bool planned;
  } cases[] = {
      {Duration::from_secs(30), true},
      {Duration{30, 1}, false},
      {Duration::zero(), false},
      {Duration::from_millis(1), true},
  };
  for (const auto& c : cases) {
    auto o = plan(SensingPlanJob::declare(temp(), c.interval));
    EXPECT_EQ(o.planned, c.planned) << c.interval.debug();
    if (!c.planned) {
      EXPECT_EQ(o.refusal, PlanRefusal::IntervalOutOfRange);
      EXPECT_FALSE(o.retry);
      EXPECT_EQ(o.requested, c.interval);
      EXPECT_EQ(o.maximum, Duration::from_secs(30));
    }
  }
}

TEST_F(SensingPlanTest, DisabledAndSubjectMismatchChangeNothing) {
  st->enabled = false;
  auto o = plan(SensingPlanJob::declare(temp(), Duration::from_secs(1)));
  EXPECT_FALSE(o.planned);
  EXPECT_EQ(o.refusal, PlanRefusal::SensingDisabled);
  st->enabled = true;
  o = plan(SensingPlanJob::declare(temp(0x11), Duration::from_secs(1)));
  EXPECT_FALSE(o.planned);
  EXPECT_EQ(o.refusal, PlanRefusal::SubjectMismatch);
  EXPECT_EQ(SensingStats::get(st->stats.plan_subject_mismatch), 1u);
  EXPECT_EQ(st->table.size(), 0u);
  EXPECT_TRUE(sent.empty());
}

TEST_F(SensingPlanTest, PlansWithinTheGapForwardOnce) {
  auto i = temp();
  ASSERT_TRUE(plan(SensingPlanJob::declare(i, Duration::from_secs(2))).planned);
  ASSERT_TRUE(plan(SensingPlanJob::update(i, Duration::from_secs(1)), kOrigin, T0 + 99 * kMs).planned);
  auto f = forwards();
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(sent[0].to, kOrigin);
  EXPECT_EQ(sent[0].kind, kSensingControlSubprotocol);
  EXPECT_EQ(f[0].origin, kOrigin);
  EXPECT_EQ(f[0].interval, Duration::from_secs(2));
  EXPECT_EQ(f[0].lease, Duration::from_secs(30));
  EXPECT_EQ(f[0].interest_id, sensing_interest_id(*i));
  // Past the gap the next plan forwards the stream's smallest live interval.
  ASSERT_TRUE(plan(SensingPlanJob::update(i, Duration::from_secs(3)), kOrigin, T0 + 100 * kMs).planned);
  f = forwards();
  ASSERT_EQ(f.size(), 2u);
  EXPECT_EQ(f[1].interval, Duration::from_secs(3));  // the Plan subscription was replaced
  // The plan follows the stream: a continuity entry at its interval.
  std::lock_guard lk(st->cache_mu);
  const ContinuityEntry* e = st->cache.tracker().find(key_of(*i, kOrigin));
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->interval, Duration::from_secs(3));
}

TEST_F(SensingPlanTest, HeldAttestationStartsDeliveredAndObserved) {
  auto i = temp();
  const auto key = key_of(*i, kOrigin);
  SignedSensingAttestation a;
  a.body.name = "temp";
  a.body.period = Duration::from_secs(1);
  a.body.interest_id = key.interest_id;
  a.body.origin = kOrigin;
  a.body.epoch = 4;
  a.body.sequence = 17;
  a.body.revision = 3;
  a.body.status = 1;
  {
    std::lock_guard lk(st->cache_mu);
    st->cache.hold(key, a);
  }
  const uint64_t changed_before = st->sensing_changed.load();
  ASSERT_TRUE(plan(SensingPlanJob::declare(i, Duration::from_secs(1))).planned);
  std::lock_guard lk(st->cache_mu);
  const SensingDeliveryState* ds = st->cache.delivery_state(key, SensingSubscriber::plan());
  ASSERT_NE(ds, nullptr);
  EXPECT_TRUE(ds->has_last);
  EXPECT_EQ(ds->last_epoch, 4u);
  EXPECT_EQ(ds->last_sequence, 17u);
  EXPECT_EQ(ds->next_allowed, T0 + kSec);
  EXPECT_EQ(ds->delivered_status, 1);
  const ContinuityEntry* e = st->cache.tracker().find(key);
  ASSERT_NE(e, nullptr);
  EXPECT_TRUE(e->observed());
  EXPECT_EQ(e->last_sequence, 17u);
  EXPECT_GT(st->sensing_changed.load(), changed_before);
}

TEST_F(SensingPlanTest, WithdrawCancelsRemoteStreamsOnly) {
  st->scheduler.emplace(Duration::from_millis(50), kSelf, 1);
  auto remote = temp();
  auto local = temp(0x5A, "hum");
  ASSERT_TRUE(plan(SensingPlanJob::declare(remote, Duration::from_secs(1))).planned);
  ASSERT_TRUE(plan(SensingPlanJob::declare(local, Duration::from_secs(1)), kSelf).planned);
  {
    std::lock_guard lk(st->scheduler_mu);
    EXPECT_EQ(st->scheduler->active(), 1u);
  }
  // Not acting: nothing happens.
  auto o = plan(SensingPlanJob::withdraw(remote), kOrigin, T0, false);
  EXPECT_TRUE(o.planned);
  EXPECT_TRUE(o.effects.empty());
  EXPECT_EQ(st->table.size(), 2u);

  o = plan(SensingPlanJob::withdraw(remote), kOrigin, T0 + kSec);
  ASSERT_TRUE(o.planned);
  ASSERT_EQ(o.effects.cancels.size(), 1u);
  EXPECT_EQ(o.effects.cancels[0], key_of(*remote, kOrigin));
  {
    std::lock_guard lk(st->cache_mu);
    EXPECT_EQ(st->cache.tracker().find(key_of(*remote, kOrigin)), nullptr);
  }
  o = plan(SensingPlanJob::withdraw(local), kSelf, T0 + kSec);
  ASSERT_TRUE(o.planned);
  EXPECT_TRUE(o.effects.cancels.empty());
  EXPECT_EQ(st->table.size(), 0u);
  std::lock_guard lk(st->scheduler_mu);
  EXPECT_EQ(st->scheduler->active(), 0u);
}

TEST_F(SensingPlanTest, OriginRefusalsAskForTheFallback) {
  // The emission scheduler's floor is above the plan's interval.
  st->scheduler.emplace(Duration::from_secs(1), kSelf, 1);
  auto i = temp();
  auto o = plan(SensingPlanJob::declare(i, Duration::from_millis(250)), kSelf);
  ASSERT_FALSE(o.planned);
  EXPECT_EQ(o.refusal, PlanRefusal::BelowFloor);
  EXPECT_TRUE(o.retry);
  EXPECT_EQ(o.floor, Duration::from_secs(1));
  EXPECT_EQ(SensingStats::get(st->stats.attestations_emitted), 1u);
  // The floor evicted the subscription below it; a second plan at that
  // interval is refused by the table itself, without retry.
  {
    std::lock_guard lk(st->table_mu);
    EXPECT_EQ(st->table.find(key_of(*i, kSelf)), nullptr);
  }

  // A full scheduler: the subscription is taken back.
  st->scheduler.emplace(Duration::from_millis(50), kSelf, 1);
  for (uint64_t k = 0; k < SensingEmissionScheduler::kMaxScheduled; ++k) {
    SensingInterest other;
    other.name = "s" + std::to_string(k);
    std::lock_guard lk(st->scheduler_mu);
    ASSERT_EQ(st->scheduler->schedule(other, Duration::from_secs(1), T0).outcome,
              SensingEmissionScheduler::Outcome::Scheduled);
  }
  o = plan(SensingPlanJob::declare(i, Duration::from_secs(1)), kSelf);
  ASSERT_FALSE(o.planned);
  EXPECT_EQ(o.refusal, PlanRefusal::EmitterFull);
  EXPECT_TRUE(o.retry);
  std::lock_guard lk(st->table_mu);
  EXPECT_EQ(st->table.find(key_of(*i, kSelf)), nullptr);
}

TEST_F(SensingPlanTest, TableFloorRefusesWithoutRetry) {
  auto i = temp();
  ASSERT_TRUE(plan(SensingPlanJob::declare(i, Duration::from_secs(2))).planned);
  {
    std::lock_guard lk(st->table_mu);
    st->table.set_min_interval(key_of(*i, kOrigin), Duration::from_secs(1), T0);
  }
  auto o = plan(SensingPlanJob::update(i, Duration::from_millis(500)));
  ASSERT_FALSE(o.planned);
  EXPECT_EQ(o.refusal, PlanRefusal::BelowFloor);
  EXPECT_FALSE(o.retry);
  EXPECT_EQ(o.floor, Duration::from_secs(1));
}

TEST_F(SensingPlanTest, BoundPlansCompareTheOrganisationState) {
  auto membership = std::make_shared<int>(1);
  auto key_record = std::make_shared<int>(2);
  OrgStateNow now_state{membership, key_record, false, 3, 9, false};
  OrgPlanAudience aud;
  aud.root.fill(0x77);
  aud.snapshot = OrgProofSnapshot{membership, key_record, 3, 9, false};
  const OrgStateReader reader = [&](const OrgProofSnapshot& s) { return org_snapshot_matches(s, &now_state); };
  auto i = temp(0x01);  // a bound plan's subject need not be the node's

  auto o = plan_sensing_interest(n, true, kOrigin, SensingPlanJob::declare(i, Duration::from_secs(1)), &aud, true, T0,
                                 reader);
  ASSERT_TRUE(o.planned);
  EXPECT_TRUE(o.effects.pooled);
  ASSERT_TRUE(o.effects.org_forward.has_value());
  EXPECT_EQ(o.effects.org_forward->origin, kOrigin);
  EXPECT_EQ(o.effects.org_forward->interval, Duration::from_secs(1));
  EXPECT_EQ(o.effects.org_forward->interest, i);
  EXPECT_TRUE(sent.empty());  // the caller sends it with a proof
  {
    std::lock_guard lk(st->table_mu);
    const auto* s = st->table.find_subscription(key_of(*i, kOrigin), SensingSubscriber::plan());
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->audience, aud.root);
  }

  // Each difference from the snapshot refuses.
  const OrgStateNow same = now_state;
  std::vector<std::function<void(OrgStateNow&)>> changes = {
      [](OrgStateNow& s) { s.membership = std::make_shared<int>(1); },
      [](OrgStateNow& s) { s.audience_key = std::make_shared<int>(2); },
      [](OrgStateNow& s) { s.org_epoch = 10; },
      [](OrgStateNow& s) { s.org_epoch = kUnknownOrgEpoch; },
      [](OrgStateNow& s) { s.audience_key_epoch = 4; },
      [](OrgStateNow& s) { s.audience_key_closed = true; },
      [](OrgStateNow& s) { s.flag = true; },
  };
  uint64_t stale = 0;
  for (const auto& change : changes) {
    now_state = same;
    change(now_state);
    o = plan_sensing_interest(n, true, kOrigin, SensingPlanJob::update(i, Duration::from_secs(1)), &aud, true,
                              T0 + kSec, reader);
    ASSERT_FALSE(o.planned);
    EXPECT_EQ(o.refusal, PlanRefusal::OrgStateChanged);
    EXPECT_EQ(SensingStats::get(st->stats.org_interest_stale), ++stale);
  }
  // Without a reader a bound plan is never made.
  o = plan_sensing_interest(n, true, kOrigin, SensingPlanJob::update(i, Duration::from_secs(1)), &aud, true, T0);
  EXPECT_FALSE(o.planned);
}

}  // namespace sensing_plan_test
}  // namespace zor::mesh::sensing
