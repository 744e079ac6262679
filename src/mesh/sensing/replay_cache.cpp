#include "mesh/sensing/replay_cache.h"

namespace zor::mesh::sensing {

const SignedSensingAttestation* SensingReplayCache::held_attestation(const SensingStreamKey& key) const {
  auto it = held_.find(key);
  return it == held_.end() ? nullptr : &it->second;
}

std::optional<SignedSensingAttestation> SensingReplayCache::hold(const SensingStreamKey& key,
                                                                 SignedSensingAttestation a) {
  auto [it, inserted] = held_.try_emplace(key, a);
  if (inserted) return std::nullopt;
  auto old = std::move(it->second);
  it->second = std::move(a);
  return old;
}

bool SensingReplayCache::has_delivery_state(const SensingStreamKey& key, const SensingSubscriber& sub) const {
  auto it = deliveries_.find(key);
  return it != deliveries_.end() && it->second.contains(sub);
}

bool SensingReplayCache::insert_delivery_state(const SensingStreamKey& key, const SensingSubscriber& sub,
                                               const SensingDeliveryState& st) {
  return deliveries_[key].try_emplace(sub, st).second;
}

SensingDeliveryState* SensingReplayCache::delivery_state(const SensingStreamKey& key, const SensingSubscriber& sub) {
  auto it = deliveries_.find(key);
  if (it == deliveries_.end()) return nullptr;
  auto d = it->second.find(sub);
  return d == it->second.end() ? nullptr : &d->second;
}

size_t SensingReplayCache::prune_deliveries(
    const std::function<bool(const SensingStreamKey&, const SensingSubscriber&)>& keep) {
  size_t removed = 0;
  for (auto it = deliveries_.begin(); it != deliveries_.end();) {
    for (auto d = it->second.begin(); d != it->second.end();) {
      if (keep(it->first, d->first)) {
        ++d;
      } else {
        d = it->second.erase(d);
        ++removed;
      }
    }
    it = it->second.empty() ? deliveries_.erase(it) : std::next(it);
  }
  return removed;
}

void SensingReplayCache::set_stream_interval(const SensingStreamKey& key, std::optional<Duration> interval) {
  if (!interval) return;
  auto it = stream_continuity_.find(key);
  if (it != stream_continuity_.end()) it->second.set_interval(*interval);
}

bool SensingReplayCache::origin_named(uint64_t origin) const {
  for (const auto& [k, v] : held_)
    if (k.origin == origin) return true;
  for (const auto& [k, v] : relay_stream_records_)
    if (k.origin == origin) return true;
  return false;
}

void SensingReplayCache::drop_origin_if_unnamed(uint64_t origin) {
  if (!origin_named(origin)) origin_records_.erase(origin);
}

std::vector<SensingStreamKey> SensingReplayCache::expire_relay_records(Instant now, Duration lease) {
  std::vector<SensingStreamKey> out;
  for (const auto& [k, at] : relay_stream_records_)
    if (age(now, at) >= lease) out.push_back(k);
  for (const auto& k : out) relay_stream_records_.erase(k);
  for (const auto& k : out) drop_origin_if_unnamed(k.origin);
  return out;
}

void SensingReplayCache::forget_stream(const SensingStreamKey& key) {
  held_.erase(key);
  stream_continuity_.erase(key);
  deliveries_.erase(key);
  tracker_.remove(key);
  drop_origin_if_unnamed(key.origin);
}

void SensingReplayCache::drop_relay_record(const SensingStreamKey& key) {
  if (relay_stream_records_.erase(key) > 0) drop_origin_if_unnamed(key.origin);
}

void SensingReplayCache::forget_relay_stream(const SensingStreamKey& key) {
  relay_stream_records_.erase(key);
  held_.erase(key);
}

size_t SensingReplayCache::delivery_count() const {
  size_t n = 0;
  for (const auto& [k, per] : deliveries_) n += per.size();
  return n;
}

}  // namespace zor::mesh::sensing
