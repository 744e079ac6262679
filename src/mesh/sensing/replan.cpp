// Re-planning the serving nodes of registered interests after a lookup over
// the capability fold, and the pacing of those lookups.
#include "mesh/sensing/replan.h"

#include <algorithm>
#include <cstring>

#include "crypto/blake3.h"
#include "mesh/sensing_state.h"

namespace zor::mesh::sensing {

namespace {

using Stats = SensingStats;

bool contains(const std::vector<uint64_t>& v, uint64_t x) { return std::find(v.begin(), v.end(), x) != v.end(); }

}  // namespace

void merge_range(std::vector<SensingRange>& ranges, const SensingRange& r) {
  for (auto& have : ranges) {
    const bool same = r.subscriber.kind == SensingSubscriber::Kind::Peer ? have.subscriber == r.subscriber
                                                                         : have.subscriber.kind == r.subscriber.kind;
    if (!same) continue;
    have.period = std::min(have.period, r.period);
    have.window = std::max(have.window, r.window);
    return;
  }
  ranges.push_back(r);
}

SensingReplanResult replan_after_lookup(SensingProviderState& p, const std::string& name,
                                        const std::vector<SensingCandidate>& candidates,
                                        const SensingTargetConfig& config, Instant now) {
  SensingReplanResult out;
  if (!p.engine) return out;
  std::vector<std::pair<std::string, InterestId>> keys;
  for (const auto& [k, reg] : p.interest_registrations) {
    if (k.first == name) keys.push_back(k);
  }
  for (const auto& rk : keys) {
    auto it = p.interest_registrations.find(rk);
    if (it == p.interest_registrations.end()) continue;
    SensingProviderState::Registration& reg = it->second;
    const SensingInterest& interest = reg.interest;
    auto sel = select_sensing_targets(interest.scope, interest.cardinality, candidates, interest.subject, config);
    if (!sel) continue;
    const size_t assigned = std::min(reg.assigned, reg.origins.size());
    const std::vector<uint64_t> prev_assign(reg.origins.begin(), reg.origins.begin() + assigned);
    const std::vector<uint64_t> prev_backups(reg.origins.begin() + assigned, reg.origins.end());
    auto selected = [&](uint64_t node) { return contains(sel->primary, node) || contains(sel->standby, node); };

    // The subscriptions the previous serving nodes carry, merged.
    std::vector<SensingRange> ranges;
    for (uint64_t o : prev_assign) {
      const SensingStreamEntry* e = p.engine->table().find({name, rk.second, o});
      if (!e) continue;
      for (const auto& [sub, s] : e->subscriptions) {
        if (!s.live(now)) continue;
        merge_range(ranges, {sub, s.interval, age(s.expires_at, now), s.audience});
      }
    }
    std::vector<uint64_t> assign;
    for (uint64_t o : prev_assign) {
      const SensingStreamKey k{name, rk.second, o};
      if (selected(o)) {
        assign.push_back(o);
        continue;
      }
      (void)p.engine->table().remove_stream(k);
      p.engine->forget_stream(k);
      out.releases.push_back(k);
    }
    for (uint64_t pr : sel->primary) {
      if (assign.size() >= sel->primary.size()) break;
      if (contains(assign, pr)) continue;
      const SensingStreamKey k{name, rk.second, pr};
      Duration lease;
      for (const auto& r : ranges) {
        (void)p.engine->subscribe(k, r.subscriber, r.period, r.window, r.audience, now);
        lease = std::max(lease, r.window);
      }
      const auto live = p.engine->table().live_min_interval(k, now);
      if (!live) {
        (void)p.engine->table().remove_stream(k);
        p.engine->forget_stream(k);
        continue;
      }
      assign.push_back(pr);
      out.bindings.push_back({k, interest, *live, lease});
    }
    std::vector<uint64_t> backups;
    for (uint64_t s : sel->standby) {
      if (!contains(assign, s)) backups.push_back(s);
    }
    if (assign != prev_assign || backups != prev_backups) out.changed = true;
    if (assign.empty()) {
      p.interest_registrations.erase(it);
      out.changed = true;
      continue;
    }
    reg.assigned = assign.size();
    reg.origins = std::move(assign);
    reg.origins.insert(reg.origins.end(), backups.begin(), backups.end());
  }
  return out;
}

bool lookup_interest(const SensingNode& n, const std::string& name, Instant now) {
  SensingState& st = *n.state;
  const std::vector<SensingCandidate> candidates = n.candidates ? n.candidates(name) : std::vector<SensingCandidate>{};
  SensingReplanResult r;
  {
    std::lock_guard lk(st.provider_mu);
    r = replan_after_lookup(st.provider, name, candidates, n.targets, now);
  }
  // Released serving nodes: this node's upstream subscription for them
  // goes, which cancels the stream at its origin.
  const std::optional<uint64_t> snapshot = [&]() -> std::optional<uint64_t> {
    std::lock_guard lk(st.scheduler_mu);
    return st.scheduler ? std::optional(st.scheduler->counter()) : std::nullopt;
  }();
  for (const auto& k : r.releases) {
    StreamChanges changes;
    bool had = false;
    {
      std::lock_guard lk(st.table_mu);
      had = st.table.find(k) != nullptr;
      changes = st.table.remove_subscriber_everywhere(k.interest_id, k.origin, SensingSubscriber::audience(), now);
    }
    if (!had && k.origin != n.local_node_id) send_sensing_control(n, k.origin, build_cancel_message(k.interest_id, k.origin));
    for (const auto& [key, change] : changes) propagate_stream_change(n, key, change, snapshot);
  }
  // New serving nodes: subscribed upstream at the stream's interval.
  for (const auto& b : r.bindings) {
    SubscribeOutcome out;
    std::optional<Duration> smallest;
    {
      std::lock_guard lk(st.table_mu);
      out = st.table.subscribe(b.key, SensingSubscriber::audience(), b.interval, b.lease, st.audience_id, now);
      smallest = st.table.live_min_interval(b.key, now);
    }
    if (!out.accepted() || !smallest) continue;
    if (b.key.origin == n.local_node_id) {
      schedule_origin_emission(n, b.key, b.interest, SensingSubscriber::audience(), now);
      continue;
    }
    if (!st.throttle.allow(b.key.origin, b.key.interest_id, SensingForwardThrottle::gap_for_lease(b.lease), now)) {
      Stats::bump(st.stats.forwards_throttled);
      continue;
    }
    Stats::bump(st.stats.forwards_sent);
    send_sensing_control(n, b.key.origin, build_forward_message(b.interest, b.key.origin, *smallest, b.lease));
  }
  return r.changed;
}

size_t InterestLookupPacing::IdHash::operator()(const Id32& id) const noexcept {
  size_t h;
  std::memcpy(&h, id.data(), sizeof h);
  return h;
}

namespace {
Id32 name_hash(const std::string& name) {
  const auto k = crypto::blake3_hash(std::span(reinterpret_cast<const uint8_t*>(name.data()), name.size()));
  Id32 out;
  std::copy_n(k.data(), 32, out.begin());
  return out;
}
}  // namespace

InterestLookupPacing::Decision InterestLookupPacing::decide(const std::string& name, Instant now) {
  const Id32 h = name_hash(name);
  std::lock_guard lk(mu_);
  Decision d;
  auto it = entries_.find(h);
  if (it == entries_.end()) {
    entries_.emplace(h, Entry{now, false, 0, 0});
  } else if (Entry& e = it->second; e.last_run <= now && now - e.last_run >= kGap) {
    e.last_run = now;
    e.pending = false;
  } else if (e.pending) {
    d.kind = Decision::Kind::Skip;
  } else {
    e.counter += 1;
    e.pending = true;
    e.generation = e.counter;
    d.kind = Decision::Kind::Delay;
    d.generation = e.generation;
    d.delay = e.last_run > now ? kGap : kGap - (now - e.last_run);
  }
  if (entries_.size() > kSweepAbove) {
    std::erase_if(entries_, [&](const auto& kv) {
      return !kv.second.pending && kv.second.last_run <= now && now - kv.second.last_run >= kGap;
    });
  }
  return d;
}

bool InterestLookupPacing::take_delayed(const std::string& name, uint64_t generation, Instant now) {
  const Id32 h = name_hash(name);
  std::lock_guard lk(mu_);
  auto it = entries_.find(h);
  if (it == entries_.end() || !it->second.pending || it->second.generation != generation) return false;
  it->second.pending = false;
  it->second.last_run = now;
  return true;
}

size_t InterestLookupPacing::size() const {
  std::lock_guard lk(mu_);
  return entries_.size();
}

void schedule_interest_lookups(const SensingNode& n, InterestLookupPacing& pacing, const DelayedLookupFn& delayed,
                               Instant now) {
  SensingState& st = *n.state;
  if (!st.enabled) return;
  std::vector<std::string> names;
  {
    std::lock_guard lk(st.provider_mu);
    if (!st.provider.engine) return;
    for (const auto& [k, reg] : st.provider.interest_registrations) {
      if (std::find(names.begin(), names.end(), k.first) == names.end()) names.push_back(k.first);
    }
  }
  bool changed = false;
  for (const auto& name : names) {
    const auto d = pacing.decide(name, now);
    switch (d.kind) {
      case InterestLookupPacing::Decision::Kind::RunNow:
        changed |= lookup_interest(n, name, now);
        break;
      case InterestLookupPacing::Decision::Kind::Skip:
        break;
      case InterestLookupPacing::Decision::Kind::Delay:
        if (delayed) delayed(name, d.generation, d.delay);
        break;
    }
  }
  if (changed) st.bump_changed();
}

void after_announcement_folded(const SensingNode& n, InterestLookupPacing& pacing, const DelayedLookupFn& delayed,
                               Instant now) {
  if (!n.state->enabled) return;
  n.state->bump_changed();
  schedule_interest_lookups(n, pacing, delayed, now);
}

void run_delayed_lookup(const SensingNode& n, InterestLookupPacing& pacing, const std::string& name,
                        uint64_t generation, Instant now) {
  if (!pacing.take_delayed(name, generation, now)) return;
  if (lookup_interest(n, name, now)) n.state->bump_changed();
}

}  // namespace zor::mesh::sensing
