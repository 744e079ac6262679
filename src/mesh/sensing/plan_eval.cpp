// Evaluation of one sensing plan job: the node's own subscription under
// `Plan`, its continuity, the origin's emission scheduler, and the forward
// of the interest towards its origin.
#include <algorithm>
#include <mutex>

#include "mesh/sensing/node_ops.h"
#include "mesh/sensing/plan.h"
#include "mesh/sensing_state.h"

namespace zor::mesh::sensing {

namespace {

using Stats = SensingStats;

// Half of a duration exactly: an odd second's half carried into the
// nanoseconds.
Duration half_of(Duration d) { return Duration{d.secs / 2, d.nanos / 2 + (d.secs % 2 ? 500'000'000u : 0u)}; }

std::optional<Duration> local_min(SensingState& st, const SensingStreamKey& key, Instant now) {
  std::lock_guard lk(st.table_mu);
  return st.table.live_min_interval(key, now, true);
}

SensingPlanOutcome withdraw(const SensingNode& n, uint64_t origin, const SensingInterest& interest, bool pooled,
                            Instant now) {
  SensingState& st = *n.state;
  SensingPlanEffects effects;
  effects.pooled = pooled;
  if (!st.enabled) return SensingPlanOutcome::done(std::move(effects));
  const InterestId id = sensing_interest_id(interest);
  std::lock_guard plan(st.plan_mu);
  std::optional<uint64_t> counter;
  {
    std::lock_guard lk(st.scheduler_mu);
    if (st.scheduler) counter = st.scheduler->counter();
  }
  StreamChanges changes;
  {
    std::lock_guard lk(st.table_mu);
    changes = st.table.remove_subscriber_everywhere(id, origin, SensingSubscriber::plan(), now);
  }
  if (!changes.empty()) st.bump_changed();
  for (const auto& [k, change] : changes) {
    const std::optional<Duration> local = local_min(st, k, now);
    bool moved = false;
    {
      std::lock_guard lk(st.cache_mu);
      auto& tracker = st.cache.tracker();
      if (!local) {
        moved = tracker.remove(k);
      } else if (auto* e = tracker.find_mut(k)) {
        const uint8_t before = e->view();
        e->set_interval(*local);
        moved = e->view() != before;
      }
    }
    if (moved) st.bump_changed();
    switch (change.kind) {
      case IntervalChange::Kind::Cleared: {
        {
          std::lock_guard lk(st.cache_mu);
          st.cache.remove_relay(k);
          st.cache.forget_stream(k);
        }
        if (k.origin == n.local_node_id) {
          std::lock_guard lk(st.scheduler_mu);
          if (counter && st.scheduler) (void)st.scheduler->remove(k.interest_id, *counter);
        } else {
          effects.cancels.push_back(k);
        }
        break;
      }
      case IntervalChange::Kind::Changed: {
        std::lock_guard lk(st.cache_mu);
        auto& sc = st.cache.stream_continuity();
        if (auto it = sc.find(k); it != sc.end()) it->second.set_interval(change.interval);
        break;
      }
      case IntervalChange::Kind::Unchanged:
        break;
    }
  }
  return SensingPlanOutcome::done(std::move(effects));
}

}  // namespace

Duration plan_forward_gap(Duration lease) { return std::min(half_of(lease), Duration::from_millis(100)); }

void refresh_local_continuity(const SensingNode& n, const SensingStreamKey& key, Instant now) {
  SensingState& st = *n.state;
  const std::optional<Duration> local = local_min(st, key, now);
  bool changed = false;
  {
    std::lock_guard lk(st.cache_mu);
    auto& tracker = st.cache.tracker();
    if (!local) {
      changed = tracker.remove(key);
    } else if (auto* e = tracker.find_mut(key)) {
      const uint8_t before = e->view();
      e->set_interval(*local);
      changed = e->view() != before;
    }
  }
  if (changed) st.bump_changed();
}

SensingPlanOutcome plan_sensing_interest(const SensingNode& n, bool act, uint64_t origin, const SensingPlanJob& job,
                                         const OrgPlanAudience* audience, bool pooled, Instant now,
                                         const OrgStateReader& org_state) {
  if (!act || job.kind == SensingPlanJob::Kind::Idle || !job.interest) return SensingPlanOutcome::done({});
  if (job.kind == SensingPlanJob::Kind::Withdraw) return withdraw(n, origin, *job.interest, pooled, now);

  SensingState& st = *n.state;
  const SensingInterest& interest = *job.interest;
  if (!st.enabled) return SensingPlanOutcome::refused(PlanRefusal::SensingDisabled);
  const Duration i = job.interval;
  const Duration lease = st.sensing_lease;
  if (i.is_zero() || i > lease) {
    auto o = SensingPlanOutcome::refused(PlanRefusal::IntervalOutOfRange);
    o.requested = i;
    o.maximum = lease;
    return o;
  }
  Id32 root;
  if (audience) {
    root = audience->root;
  } else {
    if (interest.subject != st.audience_id) {
      Stats::bump(st.stats.plan_subject_mismatch);
      return SensingPlanOutcome::refused(PlanRefusal::SubjectMismatch);
    }
    root = st.audience_id;
  }
  const SensingStreamKey key{interest.name, sensing_interest_id(interest), origin};

  std::unique_lock plan(st.plan_mu);
  SubscribeOutcome sub;
  std::optional<Duration> live;
  std::optional<Duration> local;
  {
    std::lock_guard lk(st.table_mu);
    if (audience) {
      // The organisation-state mutex nests inside the table's: the reader
      // takes it for the one comparison.
      if (!org_state || !org_state(audience->snapshot)) {
        Stats::bump(st.stats.org_interest_stale);
        return SensingPlanOutcome::refused(PlanRefusal::OrgStateChanged);
      }
    }
    sub = st.table.subscribe(key, SensingSubscriber::plan(), i, lease, root, now);
    live = st.table.live_min_interval(key, now);
    local = st.table.live_min_interval(key, now, true);
  }
  switch (sub.kind) {
    case SubscribeOutcome::Kind::SubscriberLimitReached:
      return SensingPlanOutcome::refused(PlanRefusal::SubscriberLimit);
    case SubscribeOutcome::Kind::BelowMinInterval: {
      auto o = SensingPlanOutcome::refused(PlanRefusal::BelowFloor);
      o.floor = sub.min_interval;
      return o;
    }
    case SubscribeOutcome::Kind::Accepted:
      break;
  }
  {
    std::lock_guard lk(st.cache_mu);
    auto& sc = st.cache.stream_continuity();
    if (auto it = sc.find(key); live && it != sc.end()) it->second.set_interval(*live);
    if (local) st.cache.tracker().ensure(key, *local, st.continuity_miss_count, now);
  }
  // A plan that opened the stream or moved its interval is a change its
  // watchers see.
  if (sub.change.kind != IntervalChange::Kind::Unchanged) st.bump_changed();

  SensingPlanEffects effects;
  effects.pooled = pooled;
  std::optional<Bytes> unbound_forward;
  if (origin != n.local_node_id) {
    bool touched = false;
    {
      std::lock_guard lk(st.cache_mu);
      const SensingSubscriber p = SensingSubscriber::plan();
      if (!st.cache.has_delivery_state(key, p)) {
        if (const SignedSensingAttestation* a = st.cache.held_attestation(key)) {
          SensingDeliveryState ds;
          ds.has_last = true;
          ds.last_epoch = a->body.epoch;
          ds.last_sequence = a->body.sequence;
          ds.next_allowed = instant_add(now, i);
          ds.pending = false;
          ds.delivered_status = a->body.status;
          st.cache.insert_delivery_state(key, p, ds);
          const SensingAttestation copy = a->body;
          touched = st.cache.tracker().touch(key, copy, false, local.value_or(i), st.continuity_miss_count, now);
        }
      }
    }
    if (touched) st.bump_changed();
    if (live && st.throttle.allow(origin, key.interest_id, plan_forward_gap(lease), now)) {
      if (audience) {
        effects.org_forward = PendingOrgForward{job.interest, origin, *live, lease};
      } else if (auto bytes = encode_sensing_control(build_forward_message(interest, origin, *live, lease))) {
        unbound_forward = Bytes::from_vector(std::move(*bytes));
      }
    }
  } else if (live) {
    std::optional<SensingEmissionScheduler::ScheduleResult> r;
    {
      std::lock_guard lk(st.scheduler_mu);
      if (st.scheduler) r = st.scheduler->schedule(interest, *live, now);
    }
    if (!r || r->outcome == SensingEmissionScheduler::Outcome::Scheduled) {
      st.wake.notify_one();
    } else if (r->outcome == SensingEmissionScheduler::Outcome::Full) {
      {
        std::lock_guard lk(st.table_mu);
        (void)st.table.remove_subscriber_everywhere(key.interest_id, n.local_node_id, SensingSubscriber::plan(), now);
      }
      refresh_local_continuity(n, key, now);
      return SensingPlanOutcome::refused(PlanRefusal::EmitterFull, true);
    } else {
      const Duration p = r->floor;
      Stats::bump(st.stats.attestations_emitted);
      std::optional<uint64_t> counter;
      {
        std::lock_guard lk(st.scheduler_mu);
        if (st.scheduler) counter = st.scheduler->counter();
      }
      SensingTable::FloorResult fr;
      {
        std::lock_guard lk(st.table_mu);
        fr = st.table.set_min_interval(key, p, now);
        if (st.table.find(key)) st.table.refresh_effective_interval(key, now);
      }
      {
        std::lock_guard lk(st.scheduler_mu);
        if (st.scheduler) {
          switch (fr.change.kind) {
            case IntervalChange::Kind::Cleared:
              if (counter) (void)st.scheduler->remove(key.interest_id, *counter);
              break;
            case IntervalChange::Kind::Changed:
              (void)st.scheduler->schedule(interest, fr.change.interval, now);
              break;
            case IntervalChange::Kind::Unchanged:
              break;
          }
        }
      }
      st.wake.notify_one();
      refresh_local_continuity(n, key, now);
      auto o = SensingPlanOutcome::refused(PlanRefusal::BelowFloor, true);
      o.floor = p;
      return o;
    }
  }
  plan.unlock();
  if (unbound_forward && n.send) {
    Stats::bump(st.stats.forwards_sent);
    n.send(origin, kSensingControlStream, static_cast<uint16_t>(kSensingControlSubprotocol), std::move(*unbound_forward));
  }
  return SensingPlanOutcome::done(std::move(effects));
}

}  // namespace zor::mesh::sensing
