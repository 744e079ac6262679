// The plan registry and the scheduler's own structure.
#include "mesh/sensing/plans.h"

#include <algorithm>

#include "base/hash.h"

namespace zor::mesh::sensing {

size_t SensingPlanKeyHash::operator()(const SensingPlanKey& k) const noexcept {
  uint8_t buf[1 + 8 + 32 + 32];
  buf[0] = k.sensed ? 1 : 0;
  for (int i = 0; i < 8; ++i) buf[1 + i] = static_cast<uint8_t>(k.origin >> (8 * i));
  std::copy(k.audience_root.begin(), k.audience_root.end(), buf + 9);
  std::copy(k.binding_tag.begin(), k.binding_tag.end(), buf + 41);
  return static_cast<size_t>(xxh3_64(std::span<const uint8_t>(buf, sizeof buf)));
}

namespace {

// The smallest interval among the holders other than `except`.
std::optional<Duration> smallest_holder(const SensingPlan& p, std::optional<uint64_t> except) {
  std::optional<Duration> m;
  for (const auto& [id, iv] : p.holders) {
    if (except && id == *except) continue;
    if (iv && (!m || *iv < *m)) m = iv;
  }
  return m;
}

}  // namespace

SensingPlanJob SensingPlanRegistry::remove_holder(const SensingPlanKey& key, uint64_t holder) {
  std::lock_guard lk(mu_);
  auto it = plans_.find(key);
  if (it == plans_.end()) return SensingPlanJob::idle();
  SensingPlan& p = it->second;
  auto h = p.holders.find(holder);
  if (h == p.holders.end()) return SensingPlanJob::idle();
  const bool had_interval = h->second.has_value();
  p.holders.erase(h);
  if (!had_interval) {
    // An interval-less holder never set the plan's interval; only the
    // plan's last holder leaving withdraws it below.
    if (!p.holders.empty()) return SensingPlanJob::idle();
  }
  if (p.holders.empty()) {
    auto interest = std::move(p.interest);
    plans_.erase(it);
    return SensingPlanJob::withdraw(std::move(interest));
  }
  const std::optional<Duration> m = smallest_holder(p, std::nullopt);
  if (m && *m > p.interval) {
    p.interval = *m;
    return SensingPlanJob::update(p.interest, *m);
  }
  return SensingPlanJob::idle();
}

SensingPlanJob SensingPlanRegistry::preview_remove_holder(const SensingPlanKey& key, uint64_t holder) const {
  std::lock_guard lk(mu_);
  auto it = plans_.find(key);
  if (it == plans_.end()) return SensingPlanJob::idle();
  const SensingPlan& p = it->second;
  if (!p.holders.contains(holder)) return SensingPlanJob::idle();
  if (p.holders.size() == 1) return SensingPlanJob::withdraw(p.interest);
  const Duration m = smallest_holder(p, holder).value_or(p.interval);
  if (m > p.interval) return SensingPlanJob::update(p.interest, m);
  return SensingPlanJob::idle();
}

std::optional<SensingPlanRegistry::Snapshot> SensingPlanRegistry::snapshot(const SensingPlanKey& key) const {
  std::lock_guard lk(mu_);
  auto it = plans_.find(key);
  if (it == plans_.end()) return std::nullopt;
  const SensingPlan& p = it->second;
  return Snapshot{p.interval, p.interest, p.generation, p.holders.size(), p.bound};
}

std::optional<uint64_t> SensingPlanRegistry::holds(const SensingPlanKey& key, uint64_t holder) const {
  std::lock_guard lk(mu_);
  auto it = plans_.find(key);
  if (it == plans_.end() || !it->second.holders.contains(holder)) return std::nullopt;
  return it->second.generation;
}

std::optional<SensingPlanJob> SensingPlanRegistry::current_job(const SensingPlanKey& key) const {
  std::lock_guard lk(mu_);
  auto it = plans_.find(key);
  if (it == plans_.end()) return std::nullopt;
  return SensingPlanJob::update(it->second.interest, it->second.interval);
}

bool SensingPlanRegistry::forget(const SensingPlanKey& key) {
  std::lock_guard lk(mu_);
  auto it = plans_.find(key);
  if (it == plans_.end()) return false;
  const bool held = !it->second.holders.empty();
  plans_.erase(it);
  return held;
}

bool SensingPlanRegistry::has_generation(const SensingPlanKey& key, uint64_t generation) const {
  std::lock_guard lk(mu_);
  auto it = plans_.find(key);
  return it != plans_.end() && it->second.generation == generation;
}

SensingPlanRegistry::Acquired SensingPlanRegistry::add_holder(const SensingPlanKey& key,
                                                              std::shared_ptr<const SensingInterest> interest,
                                                              uint64_t holder, std::optional<Duration> interval,
                                                              bool bound) {
  std::lock_guard lk(mu_);
  auto it = plans_.find(key);
  if (it == plans_.end()) {
    if (plans_.size() >= kMaxPlans) {
      plans_full.fetch_add(1, std::memory_order_relaxed);
      return {Acquire::PlansFull, 0, {}};
    }
    // Generations are never reused: the last value stays unissued so that
    // exhaustion is a state, not a wrap.
    uint64_t g = next_generation_.load();
    do {
      if (g == UINT64_MAX) {
        generations_exhausted.fetch_add(1, std::memory_order_relaxed);
        return {Acquire::GenerationsExhausted, 0, {}};
      }
    } while (!next_generation_.compare_exchange_weak(g, g + 1));
    SensingPlan p;
    p.interest = interest;
    p.interval = interval.value_or(Duration::zero());
    p.holders.emplace(holder, interval);
    p.generation = g;
    p.bound = bound;
    plans_.emplace(key, std::move(p));
    return {Acquire::Created, g, SensingPlanJob::declare(std::move(interest), interval.value_or(Duration::zero()))};
  }
  SensingPlan& p = it->second;
  if (!p.holders.contains(holder) && p.holders.size() >= kMaxHolders) {
    holders_full.fetch_add(1, std::memory_order_relaxed);
    return {Acquire::HoldersFull, p.generation, {}};
  }
  p.holders[holder] = interval;
  const std::optional<Duration> m = smallest_holder(p, std::nullopt);
  if (m && (p.interval.is_zero() || *m < p.interval)) {
    p.interval = *m;
    return {Acquire::Joined, p.generation, SensingPlanJob::update(p.interest, *m)};
  }
  return {Acquire::Joined, p.generation, SensingPlanJob::idle()};
}

SensingPlanRegistry::Prepared SensingPlanRegistry::prepare_hold(const SensingPlanKey& key) {
  std::lock_guard lk(mu_);
  Prepared out;
  auto it = plans_.find(key);
  if (it == plans_.end()) {
    if (plans_.size() >= kMaxPlans) {
      plans_full.fetch_add(1, std::memory_order_relaxed);
      out.result = Acquire::PlansFull;
      return out;
    }
  } else {
    out.result = Acquire::Joined;
    out.bound = it->second.bound;
    out.generation = it->second.generation;
    out.interval = it->second.interval;
    if (it->second.holders.size() >= kMaxHolders) {
      holders_full.fetch_add(1, std::memory_order_relaxed);
      out.result = Acquire::HoldersFull;
      return out;
    }
  }
  uint64_t g = next_generation_.load();
  do {
    if (g == UINT64_MAX) {
      generations_exhausted.fetch_add(1, std::memory_order_relaxed);
      out.result = Acquire::GenerationsExhausted;
      return out;
    }
  } while (!next_generation_.compare_exchange_weak(g, g + 1));
  out.drawn = g;
  if (out.result == Acquire::Created) out.generation = g;
  return out;
}

void SensingPlanRegistry::commit_hold(const SensingPlanKey& key, std::shared_ptr<const SensingInterest> interest,
                                      uint64_t holder, Duration interval, uint64_t generation, bool bound) {
  std::lock_guard lk(mu_);
  auto it = plans_.find(key);
  if (it == plans_.end()) {
    SensingPlan p;
    p.interest = std::move(interest);
    p.interval = interval;
    p.holders.emplace(holder, interval);
    p.generation = generation;
    p.bound = bound;
    plans_.emplace(key, std::move(p));
    return;
  }
  it->second.holders[holder] = interval;
  if (interval < it->second.interval) it->second.interval = interval;
}

size_t SensingPlanRegistry::size() const {
  std::lock_guard lk(mu_);
  return plans_.size();
}

std::optional<Instant> SensingPlanScheduler::next_wakeup() const {
  std::optional<Instant> w;
  if (!timer_order.empty()) w = timer_order.begin()->first.first;
  if (!releases.empty() && release_deadline && (!w || *release_deadline < *w)) w = release_deadline;
  return w;
}

bool SensingPlanScheduler::remove_timer(const SensingPlanKey& key) {
  auto it = timers.find(key);
  if (it == timers.end()) return false;
  timer_order.erase({it->second.deadline, it->second.sequence});
  timers.erase(it);
  return true;
}

std::optional<rt::CancellationToken> SensingPlanScheduler::stop() {
  stopped = true;
  timer_order.clear();
  timers.clear();
  releases.clear();
  release_deadline.reset();
  return task_stop;
}

Duration half_duration(Duration d) { return Duration{d.secs / 2, d.nanos / 2 + (d.secs % 2 ? 500'000'000u : 0u)}; }

Duration plan_retry_delay(Duration period, std::optional<Instant> lease_expiry, Instant now) {
  Duration h = half_duration(period);
  if (lease_expiry && *lease_expiry > now) h = std::min(h, half_duration(Duration::from_nanos(*lease_expiry - now)));
  if (h.secs == 0 && h.nanos <= 1'000'000u) return Duration::from_millis(1);
  return h;
}

Duration plan_release_delay(Duration lease) {
  const Duration h = half_duration(lease);
  if (h.secs == 0 && h.nanos <= 1'000'000u && lease.secs < 2) return Duration::from_millis(1);
  return h;
}

}  // namespace zor::mesh::sensing
