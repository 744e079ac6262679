#include "querda/result_cache.h"

#include <random>

namespace zor::querda {

namespace {
uint64_t process_seed() {
  static const uint64_t seed = [] {
    std::random_device rd;
    return (static_cast<uint64_t>(rd()) << 32) ^ rd();
  }();
  return seed;
}
}  // namespace

size_t LruQueryCache::KeyHash::operator()(const CacheKey& k) const noexcept {
  // The hash word is already a keyed-free SipHash of the bytes; mix in the
  // epoch and the process seed.
  uint64_t h = k.hash ^ seed;
  h ^= k.epoch + 0x9E3779B97F4A7C15ULL + (h << 6) + (h >> 2);
  h *= 0xBF58476D1CE4E5B9ULL;
  return static_cast<size_t>(h ^ (h >> 31));
}

LruQueryCache::LruQueryCache(size_t max_entries, uint64_t max_bytes, std::function<MonotonicClock::time_point()> now)
    : max_entries_(max_entries), max_bytes_(max_bytes), now_(std::move(now)), index_(16, KeyHash{process_seed()}) {}

void LruQueryCache::unlink(size_t i) {
  Slot& s = slots_[i];
  if (s.newer != kNone) slots_[s.newer].older = s.older; else head_ = s.older;
  if (s.older != kNone) slots_[s.older].newer = s.newer; else tail_ = s.newer;
  s.newer = s.older = kNone;
}

void LruQueryCache::link_front(size_t i) {
  Slot& s = slots_[i];
  s.newer = kNone;
  s.older = head_;
  if (head_ != kNone) slots_[head_].newer = i;
  head_ = i;
  if (tail_ == kNone) tail_ = i;
}

void LruQueryCache::remove(size_t i) {
  unlink(i);
  Slot& s = slots_[i];
  index_.erase(s.key);
  total_ = s.value.weight > total_ ? 0 : total_ - s.value.weight;
  s.key = CacheKey{};
  s.value = CachedResult{};
  free_.push_back(i);
}

std::optional<CachedResult> LruQueryCache::get(const CacheKey& key) {
  std::lock_guard lock(mu_);
  auto it = index_.find(key);
  if (it == index_.end()) return std::nullopt;
  const size_t i = it->second;
  const CachedResult& v = slots_[i].value;
  if (v.ttl) {
    const auto now = now_();
    const auto age = now > v.inserted_at ? now - v.inserted_at : MonotonicClock::duration::zero();
    if (age >= *v.ttl) {
      remove(i);
      return std::nullopt;
    }
  }
  unlink(i);
  link_front(i);
  // Rows share their immutable payload buffers with the cache; nothing a
  // caller does to its rows reaches the cached ones.
  return slots_[i].value;
}

void LruQueryCache::put(CacheKey key, CachedResult value) {
  std::lock_guard lock(mu_);
  if (value.weight > max_bytes_) return;
  auto it = index_.find(key);
  size_t i;
  if (it != index_.end()) {
    i = it->second;
    const uint64_t old = slots_[i].value.weight;
    total_ = old > total_ ? 0 : total_ - old;
    slots_[i].value = std::move(value);
    unlink(i);
  } else {
    if (!free_.empty()) {
      i = free_.back();
      free_.pop_back();
    } else {
      i = slots_.size();
      slots_.emplace_back();
    }
    slots_[i].key = key;
    slots_[i].value = std::move(value);
    index_.emplace(std::move(key), i);
  }
  const uint64_t w = slots_[i].value.weight;
  total_ = total_ + w < total_ ? UINT64_MAX : total_ + w;
  link_front(i);
  while ((index_.size() > max_entries_ || total_ > max_bytes_) && tail_ != kNone) remove(tail_);
}

void LruQueryCache::clear() {
  std::lock_guard lock(mu_);
  index_.clear();
  slots_.clear();
  free_.clear();
  head_ = tail_ = kNone;
  total_ = 0;
}

size_t LruQueryCache::len() const {
  std::lock_guard lock(mu_);
  return index_.size();
}

uint64_t LruQueryCache::total_weight() const {
  std::lock_guard lock(mu_);
  return total_;
}

}  // namespace zor::querda
