#include "mesh/sensing/engine.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <random>

#include "base/hash.h"

namespace zor::mesh::sensing {

SensingDeliveryEngine::FreshKeyHash::FreshKeyHash() {
  std::random_device rd;
  seed = (static_cast<uint64_t>(rd()) << 32) ^ rd();
}

size_t SensingDeliveryEngine::FreshKeyHash::operator()(const FreshKey& k) const noexcept {
  std::array<uint8_t, 48> b;
  std::memcpy(b.data(), &seed, 8);
  std::memcpy(b.data() + 8, &k.first, 8);
  std::memcpy(b.data() + 16, k.second.data(), 32);
  return static_cast<size_t>(xxh3_64(b));
}

SensingDeliveryEngine::SensingDeliveryEngine(uint64_t max_streams_per_subscriber, uint32_t miss_count)
    : table_(max_streams_per_subscriber), miss_count_(miss_count) {}

SensingDeliveryEngine::SubscribeResult SensingDeliveryEngine::subscribe(const SensingStreamKey& key,
                                                                        const SensingSubscriber& sub,
                                                                        Duration interval, Duration lease,
                                                                        const Id32& audience, Instant now) {
  SubscribeResult out;
  out.outcome = table_.subscribe(key, sub, interval, lease, audience, now);
  if (!out.outcome.accepted()) return out;
  const auto m = table_.live_min_interval(key, now);
  auto st = streams_.find(key);
  if (st == streams_.end()) {
    st = streams_.emplace(key, SensingStreamState{std::nullopt, ContinuityEntry::create(now, interval, miss_count_), std::nullopt})
             .first;
  }
  if (m) st->second.continuity.set_interval(*m);
  auto& per = deliveries_[key];
  auto [d, created] = per.try_emplace(sub, SensingDeliveryState{false, 0, 0, now, false, 255});
  if (created && st->second.last_sample) {
    const SensingSample& s = *st->second.last_sample;
    auto& ds = d->second;
    ds.delivered_status = s.status;
    ds.has_last = true;
    ds.last_epoch = s.epoch;
    ds.last_sequence = s.sequence;
    ds.next_allowed = instant_add(now, interval);
    ds.pending = false;
    out.immediate = SensingDelivery{sub, s, false};
  }
  return out;
}

std::vector<SensingDelivery> SensingDeliveryEngine::publish(Instant now, const SensingSample& s, bool resync) {
  std::vector<SensingDelivery> out;
  const SensingStreamKey key = s.key();
  auto st = streams_.find(key);
  if (st == streams_.end()) return out;
  if (check_freshness(s.origin, s.interest_id, s.epoch, s.sequence, s.subject) != FreshnessVerdict::Accepted) {
    return out;
  }
  auto& cont = st->second.continuity;
  cont.observe(now, ContinuitySample{s.period, s.window, s.epoch, s.revision, s.sequence, s.status, resync});
  if (auto* e = table_.find_mut(key)) e->continuity = static_cast<uint8_t>(cont.state);
  st->second.last_sample = s;
  const bool synced = cont.state == ContinuityState::Synced;
  auto per = deliveries_.find(key);
  for (const auto& sub : table_.live_subscribers(key, now)) {
    const auto* subscription = table_.find_subscription(key, sub);
    if (!subscription || per == deliveries_.end()) continue;
    auto d = per->second.find(sub);
    if (d == per->second.end()) continue;
    auto& ds = d->second;
    const bool due = now >= ds.next_allowed;
    const bool changed = ds.delivered_status != s.status;
    if (!due && !changed) {
      ds.pending = true;
      continue;
    }
    ds.delivered_status = s.status;
    ds.has_last = true;
    ds.last_epoch = s.epoch;
    ds.last_sequence = s.sequence;
    ds.next_allowed = instant_add(now, subscription->interval);
    ds.pending = false;
    out.push_back(SensingDelivery{sub, s, synced});
  }
  return out;
}

FreshnessVerdict SensingDeliveryEngine::check_freshness(uint64_t origin, const InterestId& id, uint64_t epoch,
                                                        uint64_t sequence, const Id32& subject) {
  const uint64_t t = ++touch_counter_;
  FreshnessVerdict v;
  auto [it, inserted] = freshness_.try_emplace(FreshKey{origin, id});
  auto& e = it->second;
  e.last_touch = t;
  if (inserted) {
    e.epoch = epoch;
    e.sequence = sequence;
    e.subject = subject;
    v = FreshnessVerdict::Accepted;
  } else if (e.conflict && epoch <= e.conflict_epoch) {
    v = FreshnessVerdict::Blocked;
  } else if (epoch > e.epoch) {
    e.epoch = epoch;
    e.sequence = sequence;
    e.subject = subject;
    v = FreshnessVerdict::Accepted;
  } else if (epoch == e.epoch && sequence > e.sequence) {
    e.sequence = sequence;
    e.subject = subject;
    v = FreshnessVerdict::Accepted;
  } else if (epoch == e.epoch && sequence == e.sequence && subject != e.subject) {
    e.conflict = true;
    e.conflict_epoch = epoch;
    v = FreshnessVerdict::Conflict;
  } else if (epoch == e.epoch) {
    v = FreshnessVerdict::NotNewer;
  } else {
    v = FreshnessVerdict::OlderEpoch;
  }
  if (freshness_.size() > kFreshnessCap) trim_freshness();
  return v;
}

void SensingDeliveryEngine::trim_freshness() {
  // Conflict-free entries go first, least recently looked up first; a
  // partial selection finds the ones to evict without sorting them all.
  struct Rank {
    bool conflict;
    uint64_t touch;
    FreshKey key;
  };
  std::vector<Rank> all;
  all.reserve(freshness_.size());
  for (const auto& [k, e] : freshness_) all.push_back({e.conflict, e.last_touch, k});
  const size_t evict = freshness_.size() - kFreshnessTrimTo;
  std::nth_element(all.begin(), all.begin() + static_cast<ptrdiff_t>(evict - 1), all.end(),
                   [](const Rank& a, const Rank& b) { return std::pair(a.conflict, a.touch) < std::pair(b.conflict, b.touch); });
  for (size_t i = 0; i < evict; ++i) freshness_.erase(all[i].key);
}

void SensingDeliveryEngine::forget_stream(const SensingStreamKey& key) {
  streams_.erase(key);
  deliveries_.erase(key);
}

void SensingDeliveryEngine::purge_delivery_states(Instant now) {
  for (auto it = deliveries_.begin(); it != deliveries_.end();) {
    for (auto d = it->second.begin(); d != it->second.end();) {
      const auto* s = table_.find_subscription(it->first, d->first);
      if (!s || !s->live(now)) {
        d = it->second.erase(d);
      } else {
        ++d;
      }
    }
    it = it->second.empty() ? deliveries_.erase(it) : std::next(it);
  }
}

const SensingStreamState* SensingDeliveryEngine::stream(const SensingStreamKey& key) const {
  auto it = streams_.find(key);
  return it == streams_.end() ? nullptr : &it->second;
}

SensingStreamState* SensingDeliveryEngine::stream_mut(const SensingStreamKey& key) {
  auto it = streams_.find(key);
  return it == streams_.end() ? nullptr : &it->second;
}

const SensingDeliveryState* SensingDeliveryEngine::delivery(const SensingStreamKey& key,
                                                            const SensingSubscriber& sub) const {
  auto it = deliveries_.find(key);
  if (it == deliveries_.end()) return nullptr;
  auto d = it->second.find(sub);
  return d == it->second.end() ? nullptr : &d->second;
}

SensingDeliveryState* SensingDeliveryEngine::delivery_mut(const SensingStreamKey& key, const SensingSubscriber& sub) {
  auto it = deliveries_.find(key);
  if (it == deliveries_.end()) return nullptr;
  auto d = it->second.find(sub);
  return d == it->second.end() ? nullptr : &d->second;
}

size_t SensingDeliveryEngine::delivery_count() const {
  size_t n = 0;
  for (const auto& [k, per] : deliveries_) n += per.size();
  return n;
}

}  // namespace zor::mesh::sensing
