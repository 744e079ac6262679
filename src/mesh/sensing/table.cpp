#include "mesh/sensing/table.h"

#include <array>
#include <cstring>
#include <random>

#include "base/hash.h"

namespace zor::mesh::sensing {

SensingStreamKeyHash::SensingStreamKeyHash() {
  std::random_device rd;
  seed = (static_cast<uint64_t>(rd()) << 32) ^ rd();
}

size_t SensingStreamKeyHash::operator()(const SensingStreamKey& k) const noexcept {
  std::array<uint8_t, 48> head;
  std::memcpy(head.data(), &seed, 8);
  std::memcpy(head.data() + 8, k.interest_id.data(), 32);
  std::memcpy(head.data() + 40, &k.origin, 8);
  return static_cast<size_t>(xxh3_64(head, std::span<const uint8_t>(
                                               reinterpret_cast<const uint8_t*>(k.name.data()), k.name.size())));
}

std::optional<SensingSubscription> SensingStreamEntry::remove_subscription(const SensingSubscriber& s) {
  auto it = subscriptions.find(s);
  if (it == subscriptions.end()) return std::nullopt;
  SensingSubscription out = it->second;
  subscriptions.erase(it);
  return out;
}

std::optional<Duration> SensingStreamEntry::live_min_interval(Instant now, bool local_only) const {
  std::optional<Duration> m;
  for (const auto& [sub, s] : subscriptions) {
    if (!s.live(now) || (local_only && !sub.is_local())) continue;
    if (!m || s.interval < *m) m = s.interval;
  }
  return m;
}

SensingTable::SensingTable(uint64_t max_streams_per_subscriber) : max_per_subscriber_(max_streams_per_subscriber) {}

IntervalChange SensingTable::compare(const std::optional<Duration>& old, const std::optional<Duration>& m) {
  if (old && !m) return IntervalChange::cleared();
  if (old == m) return IntervalChange::unchanged();
  return IntervalChange::changed(*m);
}

SubscribeOutcome SensingTable::subscribe(const SensingStreamKey& key, const SensingSubscriber& sub, Duration interval,
                                         Duration lease, const Id32& audience, Instant now) {
  auto it = streams_.find(key);
  bool renewal = false;
  if (it != streams_.end()) {
    if (it->second.min_interval && interval < *it->second.min_interval) {
      return {SubscribeOutcome::Kind::BelowMinInterval, {}, *it->second.min_interval};
    }
    renewal = it->second.contains_subscriber(sub);
  }
  if (!renewal && subscriber_count(sub) >= max_per_subscriber_) {
    return {SubscribeOutcome::Kind::SubscriberLimitReached, {}, {}};
  }
  if (it == streams_.end()) it = streams_.emplace(key, SensingStreamEntry{}).first;
  it->second.subscriptions[sub] = SensingSubscription{audience, interval, lease, instant_add(now, lease)};
  if (!renewal) ++subscriber_streams_[sub];
  return {SubscribeOutcome::Kind::Accepted, refresh_effective_interval(key, now), {}};
}

IntervalChange SensingTable::refresh_effective_interval(const SensingStreamKey& key, Instant now) {
  auto it = streams_.find(key);
  if (it == streams_.end()) return IntervalChange::unchanged();
  const auto m = it->second.live_min_interval(now);
  const IntervalChange c = compare(it->second.effective_interval, m);
  it->second.effective_interval = m;
  return c;
}

void SensingTable::release_one(const SensingSubscriber& s) {
  auto it = subscriber_streams_.find(s);
  if (it == subscriber_streams_.end()) return;
  if (it->second <= 1) {
    subscriber_streams_.erase(it);
  } else {
    --it->second;
  }
}

void SensingTable::release_subscribers(const std::vector<SensingSubscriber>& subs) {
  for (const auto& s : subs) release_one(s);
}

StreamChanges SensingTable::remove_subscriber_everywhere(const InterestId& id, std::optional<uint64_t> origin,
                                                         const SensingSubscriber& sub, Instant now) {
  std::vector<SensingStreamKey> keys;
  for (const auto& [k, e] : streams_) {
    if (k.interest_id != id || (origin && k.origin != *origin)) continue;
    if (e.contains_subscriber(sub)) keys.push_back(k);
  }
  StreamChanges out;
  for (const auto& k : keys) {
    auto it = streams_.find(k);
    if (it == streams_.end()) continue;
    it->second.remove_subscription(sub);
    release_one(sub);
    const IntervalChange c = refresh_effective_interval(k, now);
    if (it->second.subscriptions.empty()) streams_.erase(it);
    if (c.kind != IntervalChange::Kind::Unchanged) out.emplace_back(k, c);
  }
  return out;
}

StreamChanges SensingTable::remove_peer(uint64_t node, Instant now) {
  const auto sub = SensingSubscriber::peer(node);
  std::vector<SensingStreamKey> keys;
  for (const auto& [k, e] : streams_)
    if (e.contains_subscriber(sub)) keys.push_back(k);
  StreamChanges out;
  for (const auto& k : keys) {
    auto it = streams_.find(k);
    if (it == streams_.end()) continue;
    it->second.remove_subscription(sub);
    release_one(sub);
    const IntervalChange c = refresh_effective_interval(k, now);
    if (it->second.subscriptions.empty()) streams_.erase(it);
    if (c.kind != IntervalChange::Kind::Unchanged) out.emplace_back(k, c);
  }
  return out;
}

const SensingStreamEntry* SensingTable::find(const SensingStreamKey& key) const {
  auto it = streams_.find(key);
  return it == streams_.end() ? nullptr : &it->second;
}

SensingStreamEntry* SensingTable::find_mut(const SensingStreamKey& key) {
  auto it = streams_.find(key);
  return it == streams_.end() ? nullptr : &it->second;
}

const SensingSubscription* SensingTable::find_subscription(const SensingStreamKey& key,
                                                           const SensingSubscriber& sub) const {
  const auto* e = find(key);
  if (!e) return nullptr;
  auto it = e->subscriptions.find(sub);
  return it == e->subscriptions.end() ? nullptr : &it->second;
}

std::vector<SensingSubscriber> SensingTable::live_subscribers(const SensingStreamKey& key, Instant now) const {
  std::vector<SensingSubscriber> out;
  if (const auto* e = find(key)) {
    for (const auto& [sub, s] : e->subscriptions)
      if (s.live(now)) out.push_back(sub);
  }
  return out;
}

std::optional<Duration> SensingTable::live_min_interval(const SensingStreamKey& key, Instant now,
                                                        bool local_only) const {
  const auto* e = find(key);
  return e ? e->live_min_interval(now, local_only) : std::nullopt;
}

SensingTable::FloorResult SensingTable::set_min_interval(const SensingStreamKey& key, Duration floor, Instant now) {
  FloorResult out;
  auto it = streams_.find(key);
  if (it == streams_.end()) return out;
  auto& e = it->second;
  e.min_interval = floor;
  for (auto s = e.subscriptions.begin(); s != e.subscriptions.end();) {
    if (s->second.interval < floor) {
      out.removed.push_back(s->first);
      s = e.subscriptions.erase(s);
    } else {
      ++s;
    }
  }
  release_subscribers(out.removed);
  out.change = compare(e.effective_interval, e.live_min_interval(now));
  if (e.subscriptions.empty()) streams_.erase(it);
  return out;
}

size_t SensingTable::clear_min_intervals(uint64_t origin) {
  size_t n = 0;
  for (auto& [k, e] : streams_) {
    if (k.origin != origin || !e.min_interval) continue;
    e.min_interval.reset();
    ++n;
  }
  return n;
}

std::optional<SensingStreamEntry> SensingTable::remove_stream(const SensingStreamKey& key) {
  auto it = streams_.find(key);
  if (it == streams_.end()) return std::nullopt;
  SensingStreamEntry e = std::move(it->second);
  streams_.erase(it);
  for (const auto& [sub, s] : e.subscriptions) release_one(sub);
  return e;
}

StreamChanges SensingTable::expire(Instant now) {
  std::vector<SensingStreamKey> keys;
  keys.reserve(streams_.size());
  for (const auto& [k, e] : streams_) keys.push_back(k);
  StreamChanges out;
  for (const auto& k : keys) {
    auto it = streams_.find(k);
    if (it == streams_.end()) continue;
    std::vector<SensingSubscriber> gone;
    for (auto s = it->second.subscriptions.begin(); s != it->second.subscriptions.end();) {
      if (!s->second.live(now)) {
        gone.push_back(s->first);
        s = it->second.subscriptions.erase(s);
      } else {
        ++s;
      }
    }
    release_subscribers(gone);
    const IntervalChange c = refresh_effective_interval(k, now);
    if (it->second.subscriptions.empty()) streams_.erase(it);
    if (c.kind != IntervalChange::Kind::Unchanged) out.emplace_back(k, c);
  }
  return out;
}

uint64_t SensingTable::subscriber_count(const SensingSubscriber& sub) const {
  auto it = subscriber_streams_.find(sub);
  return it == subscriber_streams_.end() ? 0 : it->second;
}

}  // namespace zor::mesh::sensing
