// Organisation capability bindings over the plan registry and scheduler.
#include "mesh/sensing/org_lease.h"
#include "mesh/sensing/stats.h"

#include <algorithm>

#include "crypto/blake3.h"
#include "mesh/sensing_state.h"

namespace zor::mesh::sensing {

namespace {

Id32 derive(std::string_view context, std::span<const uint8_t> material) {
  const crypto::Key32 k = crypto::blake3_derive_key(context, material);
  Id32 out;
  std::copy_n(k.data(), 32, out.begin());
  return out;
}

// Binding ids only grow over the life of the process.
std::atomic<uint64_t> g_binding_ids{0};

bool same_state(const OrgProofSnapshot& a, const OrgProofSnapshot& b) {
  return a.membership && b.membership && a.membership == b.membership && a.audience_key == b.audience_key &&
         a.audience_key_epoch == b.audience_key_epoch && a.org_epoch == b.org_epoch && a.flag == b.flag;
}

}  // namespace

Id32 org_capability_id(std::string_view tag) {
  return derive("nnx-iyx-dpxlrsmzlo-a5", std::span(reinterpret_cast<const uint8_t*>(tag.data()), tag.size()));
}

Duration org_item_interval(Duration lease) { return std::min(lease, Duration::from_secs(2)); }

Duration org_item_refresh_period(Duration lease) { return std::max(half_duration(lease), Duration::from_millis(1)); }

OrgAudienceLease::OrgAudienceLease(std::shared_ptr<const PlanContext> ctx, OrgLeaseEnv env,
                                   std::optional<Duration> window_a, std::optional<Duration> window_b)
    : ctx_(std::move(ctx)), env_(std::move(env)), window_a_(window_a), window_b_(window_b) {
  const std::shared_ptr<SensingState>& st = ctx_->sensing.state;
  if (auto slot = open_binding_slot(st->binding_slots, st)) owner_ = slot->id;
}

void OrgAudienceLease::update_audience(const std::shared_ptr<const OrgCapabilityBinding>& b) {
  OrgAudienceTables& tables = *ctx_->sensing.state->org_audiences;
  const OrgAudienceKey key{b->commitment, ctx_->sensing.local_node_id};
  // Wall-clock expiry: one node lease from now.
  const Duration lease = ctx_->sensing.state->sensing_lease;
  const uint64_t secs = env_.unix_secs();
  const AudienceStamp stamp{secs > UINT64_MAX - lease.secs ? UINT64_MAX : secs + lease.secs, lease.nanos};
  if (tables.active_entry(key)) {
    tables.apply_lease_update(AudienceLeaseUpdate{key, owner_, stamp});
  } else if (b->items.empty()) {
    tables.put_pending(key, PendingAudience{owner_, stamp, b->binding_id});
  } else {
    (void)tables.take_pending(key);
    tables.put_active(key, ActiveAudience{stamp, b, owner_, b->binding_id, 0});
  }
}

OrgAudienceLease::~OrgAudienceLease() { release(); }

std::shared_ptr<const OrgCapabilityBinding> OrgAudienceLease::binding(const Id32& capability) const {
  std::lock_guard lk(bindings_mu_);
  auto it = bindings_.find(capability);
  return it == bindings_.end() ? nullptr : it->second;
}

size_t OrgAudienceLease::size() const {
  std::lock_guard lk(bindings_mu_);
  return bindings_.size();
}

void OrgAudienceLease::expect_provider(uint64_t target, const SensingInterest& interest, const InterestId& id,
                                       Instant now) {
  const SensingNode& n = ctx_->sensing;
  const std::optional<identity::EntityId> signer = n.entity_of ? n.entity_of(target) : std::nullopt;
  if (!signer) return;  // an unknown provider is followed by its plan alone
  AudienceExpectation e;
  e.signer = signer->bytes;
  e.deadline = instant_add(now, n.state->sensing_lease);
  std::lock_guard lk(n.state->expectations_mu);
  (void)n.state->expectations.expect(interest.name, id, e, now);
}

void OrgAudienceLease::give_back(const OrgSensingBindingItem& item) {
  const PlanContext& c = *ctx_;
  const Instant now = env_.now();
  {
    // Nothing is awaited any longer for an item given back.
    std::lock_guard lk(c.sensing.state->expectations_mu);
    (void)c.sensing.state->expectations.take(item.interest->name, item.interest_id);
  }
  if (auto back = release_plan_holder(c, item.release, now)) {
    switch (queue_plan_release(c, *back, false, now)) {
      case QueueOutcome::Queued:
        SensingStats::bump(stats_->releases_queued);
        break;
      case QueueOutcome::NotHeld:
        SensingStats::bump(c.plans->stats.releases_discarded);
        break;
      case QueueOutcome::Stopped:
        SensingStats::bump(c.plans->stats.releases_after_stop);
        break;
    }
    return;
  }
  cancel_stale_plan_timer(c, item.key, item.generation);
  SensingStats::bump(c.plans->stats.plans_changed);
  if (c.sensing.state) c.sensing.state->bump_changed();
}

void OrgAudienceLease::release() {
  std::map<Id32, std::shared_ptr<const OrgCapabilityBinding>> taken;
  {
    std::lock_guard lk(bindings_mu_);
    taken.swap(bindings_);
  }
  std::set<Id32> audiences;
  {
    std::lock_guard lk(bindings_mu_);
    audiences.swap(audiences_);
  }
  for (const auto& [id, b] : taken) {
    for (const auto& item : b->items) give_back(item);
  }
  for (const Id32& a : audiences) {
    (void)ctx_->sensing.state->org_audiences->end_if_owner(OrgAudienceKey{a, ctx_->sensing.local_node_id}, owner_);
  }
}

std::optional<OrgSensingBindingItem> OrgAudienceLease::hold(uint64_t candidate, const Id32& commitment,
                                                            std::string_view tag) {
  const PlanContext& c = *ctx_;
  SensingPlans& p = *c.plans;
  const Duration lease = c.sensing.state->sensing_lease;
  const Duration interval = org_item_interval(lease);
  auto in = std::make_shared<SensingInterest>();
  in->name = std::string(tag);
  in->window_a = window_a_;
  in->window_b = window_b_;
  in->scope.kind = SensingScope::Kind::Node;
  in->scope.node = candidate;
  in->subject = commitment;
  std::shared_ptr<const SensingInterest> interest = in;
  const InterestId id = sensing_interest_id(*interest);
  const SensingPlanKey key = SensingPlanKey::sensed_from(candidate, commitment, id);

  std::optional<OrgAudienceBinding> binding;
  {
    BindOutcome b = c.bind ? c.bind(commitment, *interest, candidate, true) : BindOutcome::failed();
    if (b.kind == BindOutcome::Kind::Failed) {
      SensingStats::bump(stats_->org_bind_org_changed);
      return std::nullopt;
    }
    if (b.kind == BindOutcome::Kind::Bound) binding = std::move(b.binding);
  }
  const bool first_bound = p.registry.snapshot(key).transform([](const auto& s) { return s.bound; }).value_or(false);
  std::unique_lock<std::mutex> binding_lock;
  if (first_bound || binding) binding_lock = std::unique_lock(p.binding_lock);
  std::unique_lock plan(p.plan_lock);
  const SensingPlanRegistry::Prepared prep = p.registry.prepare_hold(key);
  switch (prep.result) {
    case SensingPlanRegistry::Acquire::PlansFull:
    case SensingPlanRegistry::Acquire::HoldersFull:
      SensingStats::bump(stats_->org_bind_capacity);
      return std::nullopt;
    case SensingPlanRegistry::Acquire::GenerationsExhausted:
      SensingStats::bump(stats_->org_bind_no_generation);
      return std::nullopt;
    case SensingPlanRegistry::Acquire::Created:
    case SensingPlanRegistry::Acquire::Joined:
      break;
  }
  const bool exists = prep.result == SensingPlanRegistry::Acquire::Joined;
  SensingPlanJob job = SensingPlanJob::idle();
  if (!exists) {
    job = SensingPlanJob::declare(interest, interval);
  } else if (prep.interval > interval) {
    job = SensingPlanJob::update(interest, interval);
  }
  const bool evaluate_bound = exists ? prep.bound : binding.has_value();
  if (evaluate_bound && !binding) {
    SensingStats::bump(stats_->org_bind_org_changed);
    return std::nullopt;
  }
  const OrgPlanAudience audience = binding ? binding->audience() : OrgPlanAudience{};
  const bool pooled = first_bound || binding.has_value();
  const Instant now = env_.now();
  SensingPlanOutcome o =
      plan_sensing_interest(c.sensing, true, candidate, job, evaluate_bound ? &audience : nullptr, pooled, now,
                            c.org_state);
  const OrgAudienceBinding* sent_with = binding ? &*binding : nullptr;
  if (!o.planned) {
    std::optional<SensingPlanOutcome> fallback;
    if (job.kind == SensingPlanJob::Kind::Update && o.retry) {
      fallback = plan_or_forget(c, key, SensingPlanJob::update(interest, prep.interval),
                                evaluate_bound ? &audience : nullptr, pooled, now);
    }
    plan.unlock();
    if (fallback && fallback->planned) send_plan_effects(c, std::move(fallback->effects), sent_with);
    switch (o.refusal) {
      case PlanRefusal::SubscriberLimit:
      case PlanRefusal::EmitterFull:
        SensingStats::bump(stats_->org_bind_capacity);
        break;
      case PlanRefusal::BelowFloor:
        SensingStats::bump(o.retry ? stats_->org_bind_refused : stats_->org_bind_capacity);
        break;
      case PlanRefusal::OrgStateChanged:
        SensingStats::bump(stats_->org_bind_org_changed);
        break;
      default:
        SensingStats::bump(stats_->org_bind_refused);
        break;
    }
    return std::nullopt;
  }
  p.registry.commit_hold(key, interest, prep.drawn, interval, prep.generation, evaluate_bound);
  plan.unlock();
  // Awaited before the interest leaves, so the first answer finds it.
  expect_provider(candidate, *interest, id, now);
  send_plan_effects(c, std::move(o.effects), sent_with);
  if (binding_lock.owns_lock()) binding_lock.unlock();
  SensingStats::bump(stats_->org_items_created);
  OrgSensingBindingItem item;
  item.interest = interest;
  item.interest_id = id;
  item.key = key;
  item.release = PlanRelease{key, prep.drawn, prep.generation, candidate};
  item.target = candidate;
  item.generation = prep.generation;
  const PlanTimerMode mode = job.kind == SensingPlanJob::Kind::Idle ? PlanTimerMode::Ensure : PlanTimerMode::Next;
  if (!schedule_plan_refresh(c, key, prep.generation, org_item_refresh_period(lease), mode, std::nullopt, now)) {
    SensingStats::bump(stats_->org_refresh_unscheduled);
    give_back(item);
    return std::nullopt;
  }
  return item;
}

Result<std::shared_ptr<const OrgCapabilityBinding>, BindRefusal> OrgAudienceLease::bind_capability(
    std::string_view tag) {
  const Id32 cap = org_capability_id(tag);
  std::lock_guard bind(bind_mu_);
  std::optional<OrgStateView> seen;
  std::vector<uint64_t> candidates;
  for (int attempt = 0; attempt < 2 && !seen; ++attempt) {
    std::optional<OrgStateView> first = env_.org_state();
    if (!first) return Err(BindRefusal::OrgStateUnavailable);
    std::vector<Id32> providers = env_.providers(cap, env_.unix_secs());
    std::sort(providers.begin(), providers.end());
    providers.erase(std::unique(providers.begin(), providers.end()), providers.end());
    candidates.clear();
    for (const auto& e : providers) {
      for (uint64_t n : env_.nodes_of(e)) candidates.push_back(n);
    }
    std::sort(candidates.begin(), candidates.end());
    candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
    if (candidates.size() > kMaxCandidates) {
      candidates.resize(kMaxCandidates);
      SensingStats::bump(stats_->org_candidates_truncated);
    }
    std::optional<OrgStateView> second = env_.org_state();
    if (second && same_state(first->snapshot, second->snapshot) && first->org_id == second->org_id) seen = first;
  }
  if (!seen) {
    SensingStats::bump(stats_->org_bind_retries_exhausted);
    return Err(BindRefusal::OrgStateUnavailable);
  }
  const Id32 commitment = org_audience_digest(seen->org_id);
  std::shared_ptr<const OrgCapabilityBinding> previous;
  {
    std::lock_guard lk(bindings_mu_);
    auto it = bindings_.find(cap);
    if (it == bindings_.end() && bindings_.size() >= kMaxBindings) {
      SensingStats::bump(stats_->org_bind_capacity);
      return Err(BindRefusal::TooManyBindings);
    }
    if (it != bindings_.end()) previous = it->second;
  }
  std::vector<OrgSensingBindingItem> kept;
  std::vector<OrgSensingBindingItem> to_release;
  if (previous) {
    uint64_t stale = 0;
    uint64_t audience_changed = 0;
    for (const auto& item : previous->items) {
      const auto g = ctx_->plans->registry.holds(item.key, item.release.holder);
      if (!g || *g != item.generation) {
        ++stale;
        continue;
      }
      const bool same_audience = item.key.audience_root == commitment;
      if (same_audience && std::binary_search(candidates.begin(), candidates.end(), item.target)) {
        kept.push_back(item);
      } else {
        if (!same_audience) ++audience_changed;
        to_release.push_back(item);
      }
    }
    if (stale) SensingStats::bump(stats_->org_items_stale, stale);
    if (audience_changed) SensingStats::bump(stats_->org_items_audience_changed, audience_changed);
  }
  std::vector<OrgSensingBindingItem> items = kept;
  for (uint64_t cand : candidates) {
    const bool targeted =
        std::any_of(kept.begin(), kept.end(), [&](const OrgSensingBindingItem& i) { return i.target == cand; });
    if (targeted) continue;
    if (auto item = hold(cand, commitment, tag)) items.push_back(std::move(*item));
  }
  auto b = std::make_shared<OrgCapabilityBinding>();
  b->snapshot = seen->snapshot;
  b->items = std::move(items);
  b->candidates = std::make_shared<const std::vector<uint64_t>>(std::move(candidates));
  b->binding_id = g_binding_ids.fetch_add(1, std::memory_order_relaxed) + 1;
  b->commitment = commitment;
  {
    std::lock_guard lk(bindings_mu_);
    bindings_[cap] = b;
    audiences_.insert(commitment);
  }
  update_audience(b);
  for (const auto& item : to_release) give_back(item);
  return std::shared_ptr<const OrgCapabilityBinding>(b);
}

}  // namespace zor::mesh::sensing
