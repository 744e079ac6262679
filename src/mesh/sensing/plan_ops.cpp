// The plan scheduler's operations, the holder release, the fallback that
// forgets a refused plan, and the sending of a plan's effects.
#include "mesh/sensing/plan_ops.h"
#include "mesh/sensing/stats.h"

#include <algorithm>

#include "mesh/sensing_state.h"
#include "rt/select.h"
#include "rt/time.h"

namespace zor::mesh::sensing {

namespace {

bool is_update(const SensingPlanJob& j) { return j.kind == SensingPlanJob::Kind::Update; }

void send_control_bytes(const PlanContext& c, bool pooled, uint64_t to, std::vector<uint8_t> bytes) {
  const SensingSendFn& fn = pooled && c.pooled_send ? c.pooled_send : c.sensing.send;
  if (fn) fn(to, kSensingControlStream, static_cast<uint16_t>(kSensingControlSubprotocol),
             Bytes::from_vector(std::move(bytes)));
}

// Removes every queued release `drop` selects, keeping the order of the
// rest; the deadline goes with the last release.
template <class Pred>
size_t drop_releases(SensingPlanScheduler& s, Pred drop) {
  const size_t before = s.releases.size();
  std::erase_if(s.releases, drop);
  if (s.releases.empty()) s.release_deadline.reset();
  return before - s.releases.size();
}

}  // namespace

bool schedule_plan_refresh(const PlanContext& c, const SensingPlanKey& key, uint64_t generation, Duration period,
                           PlanTimerMode mode, std::optional<Instant> lease_expiry, Instant now) {
  SensingPlans& p = *c.plans;
  const Duration lease = c.sensing.state->sensing_lease;
  bool start = false;
  bool signal = false;
  {
    std::lock_guard lk(p.scheduler.mu);
    SensingPlanScheduler& s = p.scheduler;
    if (s.stopped) return false;
    Instant d = now;
    std::optional<Instant> e;
    switch (mode) {
      case PlanTimerMode::Next:
        d = instant_add(now, period);
        e = instant_add(now, lease);
        break;
      case PlanTimerMode::Ensure: {
        auto it = s.timers.find(key);
        if (it != s.timers.end() && it->second.generation == generation) return true;
        SensingStats::bump(p.stats.timer_created_on_demand);
        d = now;
        break;
      }
      case PlanTimerMode::Retry:
        d = instant_add(now, plan_retry_delay(period, lease_expiry, now));
        e = lease_expiry;
        break;
    }
    auto it = s.timers.find(key);
    if (it != s.timers.end()) {
      if (it->second.generation > generation) {
        SensingStats::bump(p.stats.timer_older_generation);
        return false;
      }
      if (it->second.generation == generation && it->second.deadline <= d) return true;
    } else if (s.timers.size() >= s.timer_limit) {
      SensingStats::bump(p.stats.timer_limit_reached);
      return false;
    }
    const std::optional<Instant> w = s.next_wakeup();
    s.remove_timer(key);
    const uint64_t seq = s.next_sequence++;
    s.timers.emplace(key, PlanTimer{d, seq, generation, period, e});
    s.timer_order.emplace(std::pair(d, seq), key);
    if (!s.task_started) {
      s.task_started = true;
      start = true;
    }
    signal = !w || d < *w;
  }
  if (start && c.start_task) c.start_task();
  if (signal) p.wake.notify_one();
  return true;
}

QueueOutcome queue_plan_release(const PlanContext& c, const PlanRelease& release, bool from_task, Instant now) {
  SensingPlans& p = *c.plans;
  if (!from_task) {
    std::vector<PlanRelease> copy;
    {
      std::lock_guard lk(p.scheduler.mu);
      if (p.scheduler.releases.size() >= p.scheduler.release_limit) copy = p.scheduler.releases;
    }
    if (!copy.empty()) {
      // Compaction: the releases of plans that are gone or re-created.
      std::vector<std::pair<SensingPlanKey, uint64_t>> stale;
      for (const auto& r : copy) {
        if (!p.registry.has_generation(r.key, r.generation)) stale.emplace_back(r.key, r.generation);
      }
      if (!stale.empty()) {
        std::lock_guard lk(p.scheduler.mu);
        const size_t n = drop_releases(p.scheduler, [&](const PlanRelease& r) {
          return std::any_of(stale.begin(), stale.end(),
                             [&](const auto& s) { return s.first == r.key && s.second == r.generation; });
        });
        SensingStats::bump(p.stats.releases_discarded, n);
      }
    }
  }
  const Instant due = instant_add(now, plan_release_delay(c.sensing.state->sensing_lease));
  bool start = false;
  bool signal = false;
  {
    std::lock_guard lk(p.scheduler.mu);
    SensingPlanScheduler& s = p.scheduler;
    if (s.stopped) return QueueOutcome::Stopped;
    if (!p.registry.holds(release.key, release.holder)) return QueueOutcome::NotHeld;
    const std::optional<Instant> w = s.next_wakeup();
    const bool was_full = s.releases.size() >= s.release_limit;
    s.releases.push_back(release);
    s.release_deadline = s.release_deadline ? std::min(*s.release_deadline, due) : due;
    if (!s.task_started) {
      s.task_started = true;
      start = true;
    }
    if (was_full) SensingStats::bump(p.stats.release_queue_full);
    signal = !w || due < *w;
  }
  if (start && c.start_task) c.start_task();
  if (signal) p.wake.notify_one();
  return QueueOutcome::Queued;
}

void cancel_stale_plan_timer(const PlanContext& c, const SensingPlanKey& key, uint64_t generation) {
  SensingPlans& p = *c.plans;
  if (p.registry.has_generation(key, generation)) return;
  std::lock_guard lk(p.scheduler.mu);
  auto it = p.scheduler.timers.find(key);
  if (it != p.scheduler.timers.end() && it->second.generation == generation) p.scheduler.remove_timer(key);
}

SensingPlanOutcome plan_or_forget(const PlanContext& c, const SensingPlanKey& key, const SensingPlanJob& job,
                                  const OrgPlanAudience* audience, bool pooled, Instant now) {
  SensingPlans& p = *c.plans;
  SensingPlanOutcome o =
      plan_sensing_interest(c.sensing, key.sensed, key.origin, job, audience, pooled, now, c.org_state);
  if (o.planned) return o;
  if (p.registry.forget(key)) SensingStats::bump(p.registry.plans_forgotten_held);
  std::optional<uint64_t> timer_generation;
  {
    std::lock_guard lk(p.scheduler.mu);
    const size_t n = drop_releases(p.scheduler, [&](const PlanRelease& r) { return r.key == key; });
    SensingStats::bump(p.stats.releases_discarded, n);
    if (auto it = p.scheduler.timers.find(key); it != p.scheduler.timers.end()) {
      timer_generation = it->second.generation;
    }
  }
  if (timer_generation) cancel_stale_plan_timer(c, key, *timer_generation);
  return o;
}

void send_plan_effects(const PlanContext& c, SensingPlanEffects effects, const OrgAudienceBinding* binding) {
  if (effects.org_forward && binding) {
    const PendingOrgForward& f = *effects.org_forward;
    const SensingInterest& in = *f.interest;
    SensingScope only;
    only.kind = SensingScope::Kind::Node;
    only.node = f.origin;
    if (in.subject == binding->root && sensing_scope_eq(in.scope, only)) {
      OrgOriginInterestMsg m;
      m.base.origin = f.origin;
      m.base.interest = interest_block_of(in);
      m.base.subject = in.subject;
      m.base.interest_id = sensing_interest_id(in);
      m.base.interval = f.interval;
      m.base.lease = f.lease;
      m.proof = binding->proof;
      if (auto bytes = encode_sensing_control(SensingControl{std::move(m)})) {
        SensingStats::bump(c.sensing.state->stats.forwards_sent);
        send_control_bytes(c, true, f.origin, std::move(*bytes));
      }
    }
  }
  effects.org_forward.reset();
  for (const auto& k : effects.cancels) {
    if (auto bytes = encode_sensing_control(build_cancel_message(k.interest_id, k.origin))) {
      send_control_bytes(c, effects.pooled, k.origin, std::move(*bytes));
    }
  }
}

RefreshOutcome refresh_plan(const PlanContext& c, const SensingPlanKey& key, uint64_t generation, Instant now) {
  SensingPlans& p = *c.plans;
  if (!key.sensed) return RefreshOutcome::Missing;
  auto check = [&](const std::optional<SensingPlanRegistry::Snapshot>& snap) -> std::optional<RefreshOutcome> {
    if (!snap) {
      SensingStats::bump(p.stats.refresh_plan_missing);
      return RefreshOutcome::Missing;
    }
    if (snap->generation != generation) {
      SensingStats::bump(p.stats.refresh_stale);
      return RefreshOutcome::Stale;
    }
    return std::nullopt;
  };
  auto snap = p.registry.snapshot(key);
  if (auto r = check(snap)) return *r;
  std::optional<OrgAudienceBinding> binding;
  std::unique_lock<std::mutex> binding_lock;
  if (snap->bound) {
    BindOutcome b = c.bind ? c.bind(key.audience_root, *snap->interest, key.origin, true) : BindOutcome::failed();
    if (b.kind != BindOutcome::Kind::Bound || !b.binding) {
      SensingStats::bump(p.stats.refresh_binding_failed);
      return RefreshOutcome::BindingFailed;
    }
    binding = std::move(b.binding);
    binding_lock = std::unique_lock(p.binding_lock);
  }
  std::unique_lock plan(p.plan_lock);
  snap = p.registry.snapshot(key);
  if (!snap || snap->generation != generation) {
    plan.unlock();
    return *check(snap);
  }
  const OrgPlanAudience audience = binding ? binding->audience() : OrgPlanAudience{};
  const OrgPlanAudience* aud = binding ? &audience : nullptr;
  const bool pooled = binding.has_value();
  SensingPlanOutcome o = plan_sensing_interest(c.sensing, true, key.origin,
                                               SensingPlanJob::update(snap->interest, snap->interval), aud, pooled, now,
                                               c.org_state);
  if (o.planned) {
    plan.unlock();
    send_plan_effects(c, std::move(o.effects), binding ? &*binding : nullptr);
    SensingStats::bump(p.stats.refresh_planned);
    return RefreshOutcome::Refreshed;
  }
  std::optional<SensingPlanOutcome> fallback;
  if (o.retry) {
    if (auto job = p.registry.current_job(key)) fallback = plan_or_forget(c, key, *job, aud, pooled, now);
  }
  plan.unlock();
  if (fallback && fallback->planned) send_plan_effects(c, std::move(fallback->effects), binding ? &*binding : nullptr);
  SensingStats::bump(p.stats.refresh_refused);
  if (o.retry) SensingStats::bump(p.stats.refresh_fallback);
  return RefreshOutcome::Refused;
}

std::optional<PlanRelease> release_plan_holder(const PlanContext& c, const PlanRelease& release, Instant now) {
  SensingPlans& p = *c.plans;
  const SensingPlanKey& k = release.key;
  if (!k.sensed) {
    std::lock_guard plan(p.plan_lock);
    const SensingPlanJob job = p.registry.remove_holder(k, release.holder);
    (void)plan_sensing_interest(c.sensing, false, k.origin, job, nullptr, false, now, c.org_state);
    return std::nullopt;
  }
  const auto snap = p.registry.snapshot(k);
  if (!snap || !snap->bound) {
    std::unique_lock plan(p.plan_lock);
    const SensingPlanJob job = p.registry.remove_holder(k, release.holder);
    SensingPlanOutcome o = plan_sensing_interest(c.sensing, true, k.origin, job, nullptr, false, now, c.org_state);
    if (o.planned) {
      plan.unlock();
      send_plan_effects(c, std::move(o.effects), nullptr);
      return std::nullopt;
    }
    std::optional<SensingPlanOutcome> fallback;
    if (o.retry) {
      if (auto cur = p.registry.current_job(k)) fallback = plan_or_forget(c, k, *cur, nullptr, false, now);
    }
    SensingStats::bump(p.registry.release_refused);
    plan.unlock();
    if (fallback && fallback->planned) send_plan_effects(c, std::move(fallback->effects), nullptr);
    return std::nullopt;
  }
  std::lock_guard binding_lock(p.binding_lock);
  std::optional<OrgAudienceBinding> binding;
  if (is_update(p.registry.preview_remove_holder(k, release.holder))) {
    BindOutcome b = c.bind ? c.bind(k.audience_root, *snap->interest, k.origin, false) : BindOutcome::failed();
    if (b.kind == BindOutcome::Kind::Bound && b.binding) {
      binding = std::move(b.binding);
    } else if (!(b.kind == BindOutcome::Kind::NotApplicable && b.why == BindOutcome::Why::OtherOrganisation)) {
      SensingStats::bump(p.registry.release_deferred);
      return release;
    }
  }
  const OrgPlanAudience audience = binding ? binding->audience() : OrgPlanAudience{};
  const OrgPlanAudience* aud = binding ? &audience : nullptr;
  std::unique_lock plan(p.plan_lock);
  const SensingPlanJob preview = p.registry.preview_remove_holder(k, release.holder);
  SensingPlanOutcome o = plan_sensing_interest(c.sensing, true, k.origin, preview, aud, true, now, c.org_state);
  if (o.planned) {
    (void)p.registry.remove_holder(k, release.holder);
    plan.unlock();
    send_plan_effects(c, std::move(o.effects), binding ? &*binding : nullptr);
    return std::nullopt;
  }
  std::optional<SensingPlanOutcome> fallback;
  if (o.retry) {
    if (auto cur = p.registry.current_job(k)) fallback = plan_or_forget(c, k, *cur, aud, true, now);
  }
  SensingStats::bump(p.registry.release_deferred);
  plan.unlock();
  if (fallback && fallback->planned) send_plan_effects(c, std::move(fallback->effects), binding ? &*binding : nullptr);
  return release;
}

PlanDue take_plan_due(const PlanContext& c, Instant now) {
  SensingPlanScheduler& s = c.plans->scheduler;
  std::lock_guard lk(s.mu);
  PlanDue due;
  if (s.stopped) return due;
  if (!s.releases.empty() && s.release_deadline && now >= *s.release_deadline) {
    due.kind = PlanDue::Kind::Releases;
    due.releases = std::move(s.releases);
    s.releases.clear();
    s.release_deadline.reset();
    return due;
  }
  if (!s.timer_order.empty() && s.timer_order.begin()->first.first <= now) {
    due.kind = PlanDue::Kind::Timer;
    due.key = s.timer_order.begin()->second;
    due.timer = s.timers.at(due.key);
    s.remove_timer(due.key);
    return due;
  }
  due.kind = PlanDue::Kind::Wait;
  due.wake_at = s.next_wakeup();
  return due;
}

void apply_plan_release(const PlanContext& c, const PlanRelease& r, Instant now) {
  SensingPlans& p = *c.plans;
  if (auto back = release_plan_holder(c, r, now)) {
    switch (queue_plan_release(c, *back, true, now)) {
      case QueueOutcome::Queued:
        break;
      case QueueOutcome::NotHeld:
        SensingStats::bump(p.stats.releases_discarded);
        break;
      case QueueOutcome::Stopped:
        SensingStats::bump(p.stats.releases_after_stop);
        break;
    }
  } else {
    cancel_stale_plan_timer(c, r.key, r.generation);
    SensingStats::bump(p.stats.plans_changed);
    if (c.sensing.state) c.sensing.state->bump_changed();
    SensingStats::bump(p.stats.releases_applied);
  }
  SensingStats::bump(p.stats.releases_seen);
}

bool refresh_due_timer(const PlanContext& c, const SensingPlanKey& key, const PlanTimer& t, Instant now) {
  {
    std::lock_guard lk(c.plans->scheduler.mu);
    if (c.plans->scheduler.stopped) return false;
  }
  switch (refresh_plan(c, key, t.generation, now)) {
    case RefreshOutcome::Refreshed:
      (void)schedule_plan_refresh(c, key, t.generation, t.period, PlanTimerMode::Next, t.lease_expiry, now);
      break;
    case RefreshOutcome::BindingFailed:
    case RefreshOutcome::Refused:
      (void)schedule_plan_refresh(c, key, t.generation, t.period, PlanTimerMode::Retry, t.lease_expiry, now);
      break;
    case RefreshOutcome::Missing:
    case RefreshOutcome::Stale:
      break;
  }
  return true;
}

PlanDue::Kind plan_scheduler_step(const PlanContext& c, Instant now) {
  PlanDue due = take_plan_due(c, now);
  switch (due.kind) {
    case PlanDue::Kind::Releases:
      for (const auto& r : due.releases) apply_plan_release(c, r, now);
      break;
    case PlanDue::Kind::Timer:
      if (!refresh_due_timer(c, due.key, due.timer, now)) return PlanDue::Kind::Ended;
      break;
    case PlanDue::Kind::Ended:
    case PlanDue::Kind::Wait:
      break;
  }
  return due.kind;
}

rt::Task<void> sensing_plan_scheduler_loop(PlanContextSource acquire, std::shared_ptr<SensingPlans> plans,
                                           rt::CancellationToken stop) {
  for (;;) {
    if (stop.is_cancelled()) co_return;
    std::optional<Instant> wake_at;
    {
      std::shared_ptr<const PlanContext> c = acquire();
      if (!c) co_return;
      const Instant now = monotonic_nanos();
      PlanDue due = take_plan_due(*c, now);
      if (due.kind == PlanDue::Kind::Ended) co_return;
      if (due.kind == PlanDue::Kind::Releases) {
        for (size_t i = 0; i < due.releases.size(); ++i) {
          if (i != 0 && i % 32 == 0) co_await rt::yield_now();
          apply_plan_release(*c, due.releases[i], monotonic_nanos());
        }
      } else if (due.kind == PlanDue::Kind::Timer) {
        if (!refresh_due_timer(*c, due.key, due.timer, now)) co_return;
      } else {
        wake_at = due.wake_at;
        if (!wake_at) wake_at = kInstantMax;
      }
    }
    if (!wake_at) {
      co_await rt::yield_now();
      continue;
    }
    // The context is dropped before waiting: the node may go meanwhile.
    const Instant now = monotonic_nanos();
    if (*wake_at == kInstantMax) {
      auto wait = rt::select(rt::on_cancelled(stop), rt::on_notified(plans->wake));
      auto woke = co_await std::move(wait);
      if (woke.index() == 0) co_return;
    } else {
      // Long waits are cut to an hour and recomputed, so no deadline near
      // the end of time reaches the timer arithmetic.
      const Duration d = std::min(Duration::from_nanos(*wake_at > now ? *wake_at - now : 0), Duration::from_secs(3600));
      auto wait = rt::select(rt::on_cancelled(stop), rt::on_notified(plans->wake), rt::on_sleep(d));
      auto woke = co_await std::move(wait);
      if (woke.index() == 0) co_return;
    }
  }
}

}  // namespace zor::mesh::sensing
