// The plan registry, the plan scheduler and the sending of plan effects, on
// one node with recording sends and injected instants.
#include <gtest/gtest.h>

#include "mesh/sensing/org_lease.h"
#include "mesh/sensing/plan_ops.h"
#include "mesh/sensing/scheduler.h"
#include "mesh/sensing_state.h"

namespace zor::mesh::sensing {
namespace sensing_plan_scheduler_test {

constexpr Instant kSec = 1'000'000'000ull;
constexpr Instant kMs = 1'000'000ull;
constexpr Instant T0 = 1000 * kSec;
constexpr uint64_t kSelf = 11;
constexpr uint64_t kOrigin = 22;

struct Sent {
  uint64_t to;
  bool pooled;
  SensingControl msg;
};

Id32 id32(uint8_t b) {
  Id32 x;
  x.fill(b);
  return x;
}

class PlanFixture : public ::testing::Test {
 protected:
  std::shared_ptr<SensingState> st = std::make_shared<SensingState>();
  std::shared_ptr<SensingPlans> plans = std::make_shared<SensingPlans>();
  PlanContext c;
  std::vector<Sent> sent;
  int task_starts = 0;
  BindOutcome bind_answer = BindOutcome::failed();
  int binds = 0;

  void SetUp() override {
    st->enabled = true;
    st->audience_id = id32(0x5A);
    c.sensing.state = st;
    c.sensing.local_node_id = kSelf;
    auto record = [this](bool pooled) {
      return [this, pooled](uint64_t to, uint64_t, uint16_t kind, Bytes p) {
        ASSERT_EQ(kind, kSensingControlSubprotocol);
        auto m = decode_sensing_control(p.span());
        ASSERT_TRUE(m);
        sent.push_back({to, pooled, *m});
      };
    };
    c.sensing.send = record(false);
    c.pooled_send = record(true);
    c.plans = plans;
    c.start_task = [this] { ++task_starts; };
    c.bind = [this](const Id32&, const SensingInterest&, uint64_t, bool) {
      ++binds;
      return bind_answer;
    };
  }

  static std::shared_ptr<const SensingInterest> interest(uint8_t subject = 0x5A, uint64_t origin = kOrigin,
                                                         const char* name = "temp") {
    auto i = std::make_shared<SensingInterest>();
    i->name = name;
    i->subject = id32(subject);
    i->scope.kind = SensingScope::Kind::Node;
    i->scope.node = origin;
    return i;
  }
  static SensingPlanKey key(uint8_t tag = 1, uint64_t origin = kOrigin) {
    return SensingPlanKey::sensed_from(origin, id32(0x5A), id32(tag));
  }
  size_t count(size_t variant, std::optional<uint64_t> to = std::nullopt) const {
    size_t n = 0;
    for (const auto& s : sent) n += s.msg.index() == variant && (!to || s.to == *to);
    return n;
  }
  bool has_plan_subscription(const SensingInterest& i, uint64_t origin) {
    std::lock_guard lk(st->table_mu);
    return st->table.find_subscription({i.name, sensing_interest_id(i), origin}, SensingSubscriber::plan()) != nullptr;
  }
};

// ---- scheduler ----

TEST_F(PlanFixture, EqualDeadlinesFireInSchedulingOrder) {
  for (uint8_t t : {3, 1, 2}) {
    ASSERT_TRUE(schedule_plan_refresh(c, key(t), 1, Duration::from_secs(5), PlanTimerMode::Next, std::nullopt, T0));
  }
  EXPECT_EQ(task_starts, 1);
  auto wait = take_plan_due(c, T0 + 5 * kSec - 1);
  EXPECT_EQ(wait.kind, PlanDue::Kind::Wait);
  EXPECT_EQ(wait.wake_at, T0 + 5 * kSec);
  std::vector<uint8_t> order;
  for (int i = 0; i < 3; ++i) {
    auto due = take_plan_due(c, T0 + 5 * kSec);
    ASSERT_EQ(due.kind, PlanDue::Kind::Timer);
    order.push_back(due.key.binding_tag[0]);
    EXPECT_EQ(due.timer.lease_expiry, T0 + 30 * kSec);
  }
  EXPECT_EQ(order, (std::vector<uint8_t>{3, 1, 2}));
  EXPECT_EQ(take_plan_due(c, T0 + 5 * kSec).wake_at, std::nullopt);
}

TEST_F(PlanFixture, ReschedulingKeepsTheEarlierDeadlineOfAGeneration) {
  const auto k = key();
  ASSERT_TRUE(schedule_plan_refresh(c, k, 2, Duration::from_secs(5), PlanTimerMode::Next, std::nullopt, T0));
  ASSERT_TRUE(schedule_plan_refresh(c, k, 2, Duration::from_secs(5), PlanTimerMode::Next, std::nullopt, T0 + kSec));
  EXPECT_EQ(plans->scheduler.timers.at(k).deadline, T0 + 5 * kSec);
  // Ensure keeps a timer of the generation; creates one due at once otherwise.
  ASSERT_TRUE(schedule_plan_refresh(c, k, 2, Duration::from_secs(5), PlanTimerMode::Ensure, std::nullopt, T0));
  EXPECT_EQ(plans->scheduler.timers.at(k).deadline, T0 + 5 * kSec);
  EXPECT_EQ(plans->stats.timer_created_on_demand.load(), 0u);
  ASSERT_TRUE(schedule_plan_refresh(c, k, 3, Duration::from_secs(5), PlanTimerMode::Next, std::nullopt, T0 + kSec));
  EXPECT_EQ(plans->scheduler.timers.at(k).deadline, T0 + 6 * kSec);
  EXPECT_EQ(plans->scheduler.timers.at(k).generation, 3u);
  EXPECT_EQ(plans->scheduler.timer_order.size(), 1u);
  EXPECT_FALSE(schedule_plan_refresh(c, k, 2, Duration::from_secs(1), PlanTimerMode::Next, std::nullopt, T0));
  EXPECT_EQ(plans->stats.timer_older_generation.load(), 1u);
  ASSERT_TRUE(schedule_plan_refresh(c, key(9), 1, Duration::from_secs(5), PlanTimerMode::Ensure, std::nullopt, T0));
  EXPECT_EQ(plans->scheduler.timers.at(key(9)).deadline, T0);
  EXPECT_EQ(plans->stats.timer_created_on_demand.load(), 1u);
  // A full timer table refuses new keys only.
  plans->scheduler.timer_limit = 2;
  EXPECT_FALSE(schedule_plan_refresh(c, key(8), 1, Duration::from_secs(5), PlanTimerMode::Next, std::nullopt, T0));
  EXPECT_EQ(plans->stats.timer_limit_reached.load(), 1u);
  EXPECT_TRUE(schedule_plan_refresh(c, k, 4, Duration::from_secs(5), PlanTimerMode::Next, std::nullopt, T0));
}

TEST_F(PlanFixture, RetryWaitsHalfThePeriodOrHalfTheLeaseLeft) {
  struct Case {
    Duration period;
    std::optional<Instant> lease_expiry;
    Duration wait;
  } cases[] = {
      {Duration::from_secs(10), T0 + 4 * kSec, Duration::from_secs(2)},
      {Duration::from_secs(10), T0 - kSec, Duration::from_secs(5)},
      {Duration::from_secs(10), std::nullopt, Duration::from_secs(5)},
      {Duration::from_millis(1), T0 + 4 * kSec, Duration::from_millis(1)},
      {Duration::from_nanos(3), std::nullopt, Duration::from_millis(1)},
      {Duration::from_secs(3), std::nullopt, Duration::from_millis(1500)},
  };
  uint8_t tag = 1;
  for (const auto& cs : cases) {
    const auto k = key(tag++);
    ASSERT_TRUE(schedule_plan_refresh(c, k, 1, cs.period, PlanTimerMode::Retry, cs.lease_expiry, T0));
    EXPECT_EQ(plans->scheduler.timers.at(k).deadline, T0 + cs.wait.as_nanos_saturating()) << cs.period.debug();
    EXPECT_EQ(plans->scheduler.timers.at(k).lease_expiry, cs.lease_expiry);
  }
}

TEST_F(PlanFixture, HugePeriodsAndLeasesSaturate) {
  st->sensing_lease = Duration::max();
  ASSERT_TRUE(schedule_plan_refresh(c, key(), 1, Duration::max(), PlanTimerMode::Next, std::nullopt, T0));
  EXPECT_EQ(plans->scheduler.timers.at(key()).deadline, kInstantMax);
  EXPECT_EQ(plans->scheduler.timers.at(key()).lease_expiry, kInstantMax);
  ASSERT_TRUE(schedule_plan_refresh(c, key(2), 1, Duration::max(), PlanTimerMode::Retry, kInstantMax, T0));
  auto due = take_plan_due(c, T0 + 1000 * kSec);
  EXPECT_EQ(due.kind, PlanDue::Kind::Wait);
  // A release under a huge lease waits to the end of time, not past it.
  plans->registry.add_holder(key(), interest(), 7, Duration::from_secs(1), false);
  ASSERT_EQ(queue_plan_release(c, {key(), 7, 1, 0}, false, T0), QueueOutcome::Queued);
  EXPECT_EQ(plans->scheduler.release_deadline, kInstantMax);
}

TEST_F(PlanFixture, ReleasesWaitHalfALeaseAndGoTogether) {
  EXPECT_EQ(plan_release_delay(Duration::from_secs(30)), Duration::from_secs(15));
  EXPECT_EQ(plan_release_delay(Duration::from_nanos(1'500'000)), Duration::from_millis(1));
  EXPECT_EQ(plan_release_delay(Duration::from_secs(3)), Duration::from_millis(1500));
  const auto k = key();
  auto i = interest();
  for (uint64_t h : {1, 2, 3}) plans->registry.add_holder(k, i, h, Duration::from_secs(h), false);
  ASSERT_EQ(queue_plan_release(c, {k, 2, 1, 0}, false, T0), QueueOutcome::Queued);
  ASSERT_EQ(queue_plan_release(c, {k, 3, 1, 0}, false, T0 + 10 * kSec), QueueOutcome::Queued);
  EXPECT_EQ(queue_plan_release(c, {k, 99, 1, 0}, false, T0), QueueOutcome::NotHeld);
  EXPECT_EQ(take_plan_due(c, T0 + 15 * kSec - 1).wake_at, T0 + 15 * kSec);
  EXPECT_EQ(plan_scheduler_step(c, T0 + 15 * kSec), PlanDue::Kind::Releases);
  EXPECT_EQ(plans->stats.releases_seen.load(), 2u);
  EXPECT_EQ(plans->stats.releases_applied.load(), 2u);
  auto snap = plans->registry.snapshot(k);
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->holders, 1u);
  EXPECT_FALSE(plans->scheduler.release_deadline.has_value());
}

TEST_F(PlanFixture, AFullQueueIsCompactedFirst) {
  plans->scheduler.release_limit = 2;
  const auto k = key();
  plans->registry.add_holder(k, interest(), 1, Duration::from_secs(1), false);
  plans->registry.add_holder(k, interest(), 2, Duration::from_secs(1), false);
  ASSERT_EQ(queue_plan_release(c, {k, 1, 1, 0}, false, T0), QueueOutcome::Queued);
  ASSERT_EQ(queue_plan_release(c, {k, 2, 1, 0}, false, T0), QueueOutcome::Queued);
  // Still current: nothing to compact, queued past the limit all the same.
  ASSERT_EQ(queue_plan_release(c, {k, 2, 1, 0}, false, T0), QueueOutcome::Queued);
  EXPECT_EQ(plans->stats.release_queue_full.load(), 1u);
  // The plan is re-created with another generation: its old releases go.
  plans->registry.forget(k);
  plans->registry.add_holder(k, interest(), 5, Duration::from_secs(1), false);
  ASSERT_EQ(queue_plan_release(c, {k, 5, 2, 0}, false, T0), QueueOutcome::Queued);
  EXPECT_EQ(plans->stats.releases_discarded.load(), 3u);
  ASSERT_EQ(plans->scheduler.releases.size(), 1u);
  EXPECT_EQ(plans->scheduler.releases[0].generation, 2u);
}

TEST_F(PlanFixture, StoppedSchedulerRefusesAndEnds) {
  ASSERT_TRUE(schedule_plan_refresh(c, key(), 1, Duration::from_secs(1), PlanTimerMode::Next, std::nullopt, T0));
  plans->registry.add_holder(key(), interest(), 1, Duration::from_secs(1), false);
  ASSERT_EQ(queue_plan_release(c, {key(), 1, 1, 0}, false, T0), QueueOutcome::Queued);
  {
    std::lock_guard lk(plans->scheduler.mu);
    plans->scheduler.stop();
  }
  EXPECT_TRUE(plans->scheduler.timers.empty());
  EXPECT_TRUE(plans->scheduler.releases.empty());
  EXPECT_FALSE(schedule_plan_refresh(c, key(), 1, Duration::from_secs(1), PlanTimerMode::Next, std::nullopt, T0));
  EXPECT_EQ(queue_plan_release(c, {key(), 1, 1, 0}, false, T0), QueueOutcome::Stopped);
  EXPECT_EQ(take_plan_due(c, T0 + 100 * kSec).kind, PlanDue::Kind::Ended);
}

// ---- refresh ----

TEST_F(PlanFixture, RefreshReplansAndReschedules) {
  const auto k = key();
  auto i = interest();
  auto got = plans->registry.add_holder(k, i, 1, Duration::from_secs(2), false);
  ASSERT_EQ(got.result, SensingPlanRegistry::Acquire::Created);
  ASSERT_TRUE(schedule_plan_refresh(c, k, got.generation, Duration::from_secs(10), PlanTimerMode::Ensure,
                                    std::nullopt, T0));
  EXPECT_EQ(plan_scheduler_step(c, T0), PlanDue::Kind::Timer);
  EXPECT_EQ(plans->stats.refresh_planned.load(), 1u);
  EXPECT_EQ(count(1, kOrigin), 1u);  // one OriginInterest
  EXPECT_TRUE(has_plan_subscription(*i, kOrigin));
  EXPECT_EQ(plans->scheduler.timers.at(k).deadline, T0 + 10 * kSec);
  // Other generations and missing plans end the timer.
  EXPECT_EQ(refresh_plan(c, k, got.generation + 1, T0), RefreshOutcome::Stale);
  EXPECT_EQ(refresh_plan(c, key(7), 1, T0), RefreshOutcome::Missing);
  EXPECT_EQ(refresh_plan(c, SensingPlanKey::unsensed(id32(1), id32(2)), 1, T0), RefreshOutcome::Missing);
  EXPECT_EQ(plans->stats.refresh_stale.load(), 1u);
  EXPECT_EQ(plans->stats.refresh_plan_missing.load(), 1u);
}

TEST_F(PlanFixture, BoundRefreshSendsTheProofOnThePooledPath) {
  const auto k = key();
  auto i = interest(0x5A);
  auto got = plans->registry.add_holder(k, i, 1, Duration::from_secs(1), true);
  EXPECT_EQ(refresh_plan(c, k, got.generation, T0), RefreshOutcome::BindingFailed);
  EXPECT_EQ(plans->stats.refresh_binding_failed.load(), 1u);
  EXPECT_TRUE(sent.empty());

  OrgAudienceBinding b;
  b.root = id32(0x5A);
  b.proof.fill(0xC3);
  b.snapshot = {std::make_shared<int>(1), std::make_shared<int>(2), 1, 4, false};
  bind_answer = BindOutcome::bound(b);
  c.org_state = [](const OrgProofSnapshot&) { return true; };
  EXPECT_EQ(refresh_plan(c, k, got.generation, T0 + kSec), RefreshOutcome::Refreshed);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(sent[0].pooled);
  ASSERT_EQ(sent[0].msg.index(), 4u);
  const auto& m = std::get<OrgOriginInterestMsg>(sent[0].msg);
  EXPECT_EQ(m.base.origin, kOrigin);
  EXPECT_EQ(m.base.interval, Duration::from_secs(1));
  EXPECT_EQ(m.base.interest_id, sensing_interest_id(*i));
  EXPECT_EQ(m.proof, b.proof);
}

// ---- registry and releases ----

TEST_F(PlanFixture, RemovingHoldersFollowsTheSmallestInterval) {
  const auto k = key();
  auto i = interest();
  plans->registry.add_holder(k, i, 1, Duration::from_secs(1), false);
  plans->registry.add_holder(k, i, 2, Duration::from_secs(3), false);
  plans->registry.add_holder(k, i, 3, Duration::from_secs(5), false);
  EXPECT_EQ(plans->registry.snapshot(k)->interval, Duration::from_secs(1));
  // Not the smallest: nothing else changes.
  EXPECT_EQ(plans->registry.preview_remove_holder(k, 2).kind, SensingPlanJob::Kind::Idle);
  EXPECT_EQ(plans->registry.remove_holder(k, 2).kind, SensingPlanJob::Kind::Idle);
  // The smallest: the plan's interval rises to the next smallest.
  auto preview = plans->registry.preview_remove_holder(k, 1);
  EXPECT_EQ(preview.kind, SensingPlanJob::Kind::Update);
  EXPECT_EQ(preview.interval, Duration::from_secs(5));
  EXPECT_EQ(plans->registry.snapshot(k)->holders, 2u);  // the preview changed nothing
  auto job = plans->registry.remove_holder(k, 1);
  EXPECT_EQ(job.kind, SensingPlanJob::Kind::Update);
  EXPECT_EQ(job.interval, Duration::from_secs(5));
  EXPECT_EQ(plans->registry.snapshot(k)->interval, Duration::from_secs(5));
  EXPECT_EQ(plans->registry.remove_holder(k, 3).kind, SensingPlanJob::Kind::Withdraw);
  EXPECT_FALSE(plans->registry.snapshot(k));
  EXPECT_EQ(plans->registry.remove_holder(k, 3).kind, SensingPlanJob::Kind::Idle);
}

TEST_F(PlanFixture, RegistryBounds) {
  auto i = interest();
  for (uint64_t h = 0; h < SensingPlanRegistry::kMaxHolders; ++h) {
    ASSERT_NE(plans->registry.add_holder(key(), i, h, Duration::from_secs(1), false).result,
              SensingPlanRegistry::Acquire::HoldersFull);
  }
  EXPECT_EQ(plans->registry.add_holder(key(), i, 999, Duration::from_secs(1), false).result,
            SensingPlanRegistry::Acquire::HoldersFull);
  EXPECT_EQ(plans->registry.holders_full.load(), 1u);
  for (uint64_t p = 1; p < SensingPlanRegistry::kMaxPlans; ++p) {
    ASSERT_EQ(plans->registry.add_holder(key(1, 1000 + p), i, 1, Duration::from_secs(1), false).result,
              SensingPlanRegistry::Acquire::Created);
  }
  EXPECT_EQ(plans->registry.add_holder(key(2), i, 1, Duration::from_secs(1), false).result,
            SensingPlanRegistry::Acquire::PlansFull);
  plans->registry.forget(key(1, 1001));
  plans->registry.set_next_generation(UINT64_MAX);
  EXPECT_EQ(plans->registry.add_holder(key(2), i, 1, Duration::from_secs(1), false).result,
            SensingPlanRegistry::Acquire::GenerationsExhausted);
}

TEST_F(PlanFixture, ReleasingTheOnlyHolderWithdrawsAndCancels) {
  const auto k = key();
  auto i = interest();
  auto got = plans->registry.add_holder(k, i, 1, Duration::from_secs(1), false);
  ASSERT_TRUE(refresh_plan(c, k, got.generation, T0) == RefreshOutcome::Refreshed);
  sent.clear();
  EXPECT_FALSE(release_plan_holder(c, {k, 1, got.generation, 0}, T0 + kSec));
  EXPECT_FALSE(has_plan_subscription(*i, kOrigin));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_FALSE(sent[0].pooled);
  ASSERT_EQ(sent[0].msg.index(), 2u);
  EXPECT_EQ(std::get<CancelMsg>(sent[0].msg).origin, kOrigin);
  EXPECT_EQ(std::get<CancelMsg>(sent[0].msg).interest_id, sensing_interest_id(*i));

  // An unsensed plan's release only updates the registry.
  const auto u = SensingPlanKey::unsensed(id32(0x5A), id32(4));
  plans->registry.add_holder(u, i, 1, Duration::from_secs(1), false);
  sent.clear();
  EXPECT_FALSE(release_plan_holder(c, {u, 1, 0, 0}, T0));
  EXPECT_FALSE(plans->registry.snapshot(u));
  EXPECT_TRUE(sent.empty());
}

TEST_F(PlanFixture, BoundReleaseWithoutMembershipIsDeferred) {
  const auto k = key();
  auto i = interest();
  plans->registry.add_holder(k, i, 1, Duration::from_secs(1), true);
  plans->registry.add_holder(k, i, 2, Duration::from_secs(3), true);
  bind_answer = BindOutcome::not_applicable(BindOutcome::Why::Unavailable);
  auto back = release_plan_holder(c, {k, 1, 1, 0}, T0);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->holder, 1u);
  EXPECT_EQ(plans->registry.release_deferred.load(), 1u);
  EXPECT_EQ(plans->registry.holds(k, 1), plans->registry.snapshot(k)->generation);
  EXPECT_TRUE(sent.empty());
  // The interval would not change: no binding is needed and the holder goes.
  binds = 0;
  EXPECT_FALSE(release_plan_holder(c, {k, 2, 1, 0}, T0));
  EXPECT_EQ(binds, 0);
  EXPECT_FALSE(plans->registry.holds(k, 2));
}

TEST_F(PlanFixture, ARefusedFallbackForgetsThePlan) {
  // This node is the origin and its emission floor is above the plan.
  st->scheduler.emplace(Duration::from_secs(1), kSelf, 1);
  const auto k = key(1, kSelf);
  auto i = interest(0x5A, kSelf);
  auto got = plans->registry.add_holder(k, i, 1, Duration::from_millis(250), false);
  plans->registry.add_holder(k, i, 2, Duration::from_millis(250), false);
  ASSERT_EQ(queue_plan_release(c, {k, 2, got.generation, 0}, false, T0), QueueOutcome::Queued);
  ASSERT_TRUE(schedule_plan_refresh(c, k, got.generation, Duration::from_secs(10), PlanTimerMode::Ensure,
                                    std::nullopt, T0));
  EXPECT_EQ(refresh_plan(c, k, got.generation, T0), RefreshOutcome::Refused);
  EXPECT_EQ(plans->stats.refresh_fallback.load(), 1u);
  EXPECT_FALSE(plans->registry.snapshot(k));
  EXPECT_EQ(plans->registry.plans_forgotten_held.load(), 1u);
  EXPECT_TRUE(plans->scheduler.releases.empty());
  EXPECT_FALSE(plans->scheduler.timers.contains(k));
  EXPECT_EQ(plans->stats.releases_discarded.load(), 1u);
}

// ---- effects ----

TEST_F(PlanFixture, EffectsSendCancelsInOrderAndOnlyExactBoundForwards) {
  send_plan_effects(c, {}, nullptr);
  EXPECT_TRUE(sent.empty());

  SensingPlanEffects e;
  for (uint64_t o : {31, 32, 33}) e.cancels.push_back({"temp", id32(static_cast<uint8_t>(o)), o});
  send_plan_effects(c, e, nullptr);
  ASSERT_EQ(sent.size(), 3u);
  for (size_t n = 0; n < 3; ++n) {
    EXPECT_EQ(sent[n].to, 31 + n);
    EXPECT_FALSE(sent[n].pooled);
    EXPECT_EQ(std::get<CancelMsg>(sent[n].msg).origin, 31 + n);
  }
  sent.clear();

  OrgAudienceBinding b;
  b.root = id32(0x5A);
  auto forward = [&](std::shared_ptr<const SensingInterest> i) {
    SensingPlanEffects f;
    f.org_forward = PendingOrgForward{std::move(i), kOrigin, Duration::from_secs(1), Duration::from_secs(30)};
    send_plan_effects(c, f, &b);
  };
  auto nodes = std::make_shared<SensingInterest>(*interest());
  nodes->scope.kind = SensingScope::Kind::Nodes;
  nodes->scope.nodes = {kOrigin};
  forward(nodes);              // Nodes{origin} is not Node(origin)
  forward(interest(0x11));     // subject is not the binding's root
  forward(interest(0x5A, 99));  // scope names another node
  {
    SensingPlanEffects f;
    f.org_forward = PendingOrgForward{interest(), kOrigin, Duration::from_secs(1), Duration::from_secs(30)};
    send_plan_effects(c, f, nullptr);  // no binding
  }
  EXPECT_TRUE(sent.empty());
  forward(interest());
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(sent[0].pooled);
  EXPECT_EQ(sent[0].msg.index(), 4u);
}


// ---- organisation capability bindings ----

class OrgLeaseTest : public PlanFixture {
 protected:
  std::shared_ptr<PlanContext> ctx;
  std::shared_ptr<int> membership = std::make_shared<int>(1);
  std::shared_ptr<int> key_record = std::make_shared<int>(2);
  uint64_t epoch = 5;
  int snapshots = 0;
  std::function<void()> on_snapshot;  // runs at every organisation-state read
  bool has_membership = true;
  std::vector<uint64_t> providers;  // provider nodes (entity id = node id bytes)
  const Id32 org = id32(0x42);
  Instant now = T0;

  OrgProofSnapshot current() const { return {membership, key_record, 1, epoch, false}; }
  static Id32 entity_of(uint64_t n) {
    Id32 e{};
    for (int i = 0; i < 8; ++i) e[i] = static_cast<uint8_t>(n >> (8 * (7 - i)));
    return e;
  }

  void SetUp() override {
    PlanFixture::SetUp();
    c.org_state = [this](const OrgProofSnapshot& s) {
      const OrgStateNow now{membership, key_record, false, 1, epoch, false};
      return org_snapshot_matches(s, &now);
    };
    c.bind = [this](const Id32& root, const SensingInterest& in, uint64_t origin, bool scope_test) {
      ++binds;
      if (!has_membership) return BindOutcome::not_applicable(BindOutcome::Why::Unavailable);
      if (root != org_audience_digest(org)) return BindOutcome::not_applicable(BindOutcome::Why::OtherOrganisation);
      if (scope_test && !(in.scope.kind == SensingScope::Kind::Node && in.scope.node == origin)) {
        return BindOutcome::failed();
      }
      OrgAudienceBinding b;
      b.root = root;
      b.proof.fill(static_cast<uint8_t>(origin));
      b.snapshot = current();
      return BindOutcome::bound(b);
    };
    ctx = std::make_shared<PlanContext>(c);
  }

  OrgLeaseEnv env() {
    OrgLeaseEnv e;
    e.org_state = [this]() -> std::optional<OrgStateView> {
      ++snapshots;
      if (on_snapshot) on_snapshot();
      if (!has_membership) return std::nullopt;
      return OrgStateView{current(), org};
    };
    e.providers = [this](const Id32&, uint64_t) {
      std::vector<Id32> out;
      for (uint64_t n : providers) out.push_back(entity_of(n));
      return out;
    };
    e.nodes_of = [this](const Id32& ent) {
      for (uint64_t n : providers)
        if (entity_of(n) == ent) return std::vector<uint64_t>{n};
      return std::vector<uint64_t>{};
    };
    e.unix_secs = [] { return uint64_t{1'800'000'000}; };
    e.now = [this] { return now; };
    return e;
  }
};

TEST(OrgLeaseTimingTest, IntervalAndRefreshPeriodFollowTheLease) {
  struct Case {
    Duration lease, interval, period;
  } cases[] = {
      {Duration::from_secs(30), Duration::from_secs(2), Duration::from_secs(15)},
      {Duration::from_secs(1), Duration::from_secs(1), Duration::from_millis(500)},
      {Duration::from_nanos(1'500'000), Duration::from_nanos(1'500'000), Duration::from_millis(1)},
  };
  for (const auto& cs : cases) {
    EXPECT_EQ(org_item_interval(cs.lease), cs.interval);
    EXPECT_EQ(org_item_refresh_period(cs.lease), cs.period);
  }
}

// Each new item awaits its provider as the signer of its stream, and the
// lease holds the organisation's audience in the node's tables under its
// own binding slot: another lease finds it held by another owner, a rebind
// at the same wall second is stale, and release gives both back.
TEST_F(OrgLeaseTest, ItemsAwaitTheirProviderAndTheLeaseHoldsItsAudience) {
  ctx->sensing.entity_of = [](uint64_t n) -> std::optional<identity::EntityId> {
    const Id32 e = entity_of(n);
    return identity::EntityId::from(e);
  };
  providers = {22};
  OrgAudienceLease lease(ctx, env());
  OrgAudienceLease second(ctx, env());
  EXPECT_NE(lease.owner(), 0u);
  EXPECT_EQ(second.owner(), lease.owner() + 1);  // consecutive binding slots
  auto b = lease.bind_capability("zrpc:svc");
  ASSERT_TRUE(b);
  ASSERT_EQ((*b)->items.size(), 1u);
  const OrgSensingBindingItem& item = (*b)->items[0];
  {
    std::lock_guard lk(st->expectations_mu);
    const auto e = st->expectations.live("zrpc:svc", item.interest_id, now);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->signer, entity_of(22));
    EXPECT_EQ(e->deadline, now + 30 * kSec);  // one node lease
  }
  OrgAudienceTables& tables = *st->org_audiences;
  const OrgAudienceKey key{org_audience_digest(org), kSelf};
  auto active = tables.active_entry(key);
  ASSERT_TRUE(active);
  EXPECT_EQ(active->owner, lease.owner());
  EXPECT_EQ(active->sequence, (*b)->binding_id);
  EXPECT_EQ(active->expires, (AudienceStamp{1'800'000'030, 0}));

  ASSERT_TRUE(second.bind_capability("zrpc:svc"));
  ASSERT_TRUE(lease.bind_capability("zrpc:svc"));
  EXPECT_EQ(tables.stats().outcome(AudienceUpdateOutcome::OtherOwner), 1u);
  EXPECT_EQ(tables.stats().outcome(AudienceUpdateOutcome::Stale), 1u);
  EXPECT_EQ(tables.active_entry(key)->owner, lease.owner());

  // The other lease's release leaves this lease's audience alone.
  second.release();
  EXPECT_TRUE(tables.active_entry(key));
  lease.release();
  EXPECT_FALSE(tables.active_entry(key));
  std::lock_guard lk(st->expectations_mu);
  EXPECT_FALSE(st->expectations.live("zrpc:svc", item.interest_id, now));
}

TEST_F(OrgLeaseTest, BindingHoldsOneBoundPlanPerProvider) {
  providers = {23, 22};
  OrgAudienceLease lease(ctx, env());
  auto b = lease.bind_capability("zrpc:svc");
  ASSERT_TRUE(b);
  EXPECT_EQ(*(*b)->candidates, (std::vector<uint64_t>{22, 23}));
  ASSERT_EQ((*b)->items.size(), 2u);
  EXPECT_EQ((*b)->commitment, org_audience_digest(org));
  ASSERT_EQ(sent.size(), 2u);
  for (size_t n = 0; n < 2; ++n) {
    EXPECT_EQ(sent[n].to, 22 + n);
    EXPECT_TRUE(sent[n].pooled);
    ASSERT_EQ(sent[n].msg.index(), 4u);
    const auto& m = std::get<OrgOriginInterestMsg>(sent[n].msg);
    EXPECT_EQ(m.base.origin, 22 + n);
    EXPECT_EQ(m.base.interval, Duration::from_secs(2));
    EXPECT_EQ(m.base.subject, org_audience_digest(org));
    EXPECT_EQ(m.proof[0], 22 + n);
  }
  for (const auto& item : (*b)->items) {
    auto snap = plans->registry.snapshot(item.key);
    ASSERT_TRUE(snap);
    EXPECT_TRUE(snap->bound);
    EXPECT_EQ(snap->interval, Duration::from_secs(2));
    EXPECT_EQ(plans->scheduler.timers.at(item.key).period, Duration::from_secs(15));
    EXPECT_EQ(plans->scheduler.timers.at(item.key).deadline, T0 + 15 * kSec);
  }

  // One provider went: binding again keeps the other and gives the first back.
  providers = {23};
  sent.clear();
  auto again = lease.bind_capability("zrpc:svc");
  ASSERT_TRUE(again);
  ASSERT_EQ((*again)->items.size(), 1u);
  EXPECT_EQ((*again)->items[0].target, 23u);
  EXPECT_EQ((*again)->items[0].release.holder, (*b)->items[1].release.holder);  // the same hold
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].to, 22u);
  EXPECT_EQ(sent[0].msg.index(), 2u);  // Cancel
  EXPECT_GT((*again)->binding_id, (*b)->binding_id);

  // Releasing the lease cancels the last plan; a second release does nothing.
  sent.clear();
  lease.release();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].to, 23u);
  EXPECT_EQ(sent[0].msg.index(), 2u);
  EXPECT_EQ(plans->registry.size(), 0u);
  lease.release();
  EXPECT_EQ(sent.size(), 1u);
  EXPECT_EQ(lease.size(), 0u);
}

TEST_F(OrgLeaseTest, FortyProvidersGiveThirtyTwoCandidates) {
  for (uint64_t n = 140; n > 100; --n) providers.push_back(n);
  OrgAudienceLease lease(ctx, env());
  auto b = lease.bind_capability("zrpc:svc");
  ASSERT_TRUE(b);
  ASSERT_EQ((*b)->candidates->size(), 32u);
  EXPECT_EQ((*b)->candidates->front(), 101u);
  EXPECT_EQ((*b)->candidates->back(), 132u);
  EXPECT_EQ(lease.stats().org_candidates_truncated.load(), 1u);
  EXPECT_EQ((*b)->items.size(), 32u);
}

TEST_F(OrgLeaseTest, ChangingOrganisationStateIsUnavailable) {
  providers = {22};
  OrgAudienceLease lease(ctx, env());
  has_membership = false;
  auto r = lease.bind_capability("zrpc:svc");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), BindRefusal::OrgStateUnavailable);
  EXPECT_EQ(lease.stats().org_bind_retries_exhausted.load(), 0u);
  has_membership = true;
  // The membership is replaced between the two snapshots of each attempt.
  on_snapshot = [this] { membership = std::make_shared<int>(snapshots); };
  r = lease.bind_capability("zrpc:svc");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), BindRefusal::OrgStateUnavailable);
  EXPECT_EQ(snapshots, 1 + 4);
  EXPECT_EQ(lease.stats().org_bind_retries_exhausted.load(), 1u);
  EXPECT_TRUE(sent.empty());
}

TEST_F(OrgLeaseTest, SixtyFourBindingsAtMost) {
  providers = {22};
  OrgAudienceLease lease(ctx, env());
  for (int n = 0; n < 64; ++n) ASSERT_TRUE(lease.bind_capability("zrpc:s" + std::to_string(n)));
  auto r = lease.bind_capability("zrpc:s64");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), BindRefusal::TooManyBindings);
  EXPECT_TRUE(lease.bind_capability("zrpc:s7"));
}

}  // namespace sensing_plan_scheduler_test
}  // namespace zor::mesh::sensing
