#include "mesh/sensing/throttle.h"

#include <array>
#include <cstring>
#include <random>

#include "base/hash.h"

namespace zor::mesh::sensing {

SensingForwardThrottle::KeyHash::KeyHash() {
  std::random_device rd;
  seed = (static_cast<uint64_t>(rd()) << 32) ^ rd();
}

size_t SensingForwardThrottle::KeyHash::operator()(const Key& k) const noexcept {
  std::array<uint8_t, 48> b;
  std::memcpy(b.data(), &seed, 8);
  std::memcpy(b.data() + 8, &k.origin, 8);
  std::memcpy(b.data() + 16, k.id.data(), 32);
  return static_cast<size_t>(xxh3_64(b));
}

Duration SensingForwardThrottle::gap_for_lease(Duration lease) {
  // Half of the lease exactly: half the seconds, with an odd second's half
  // carried into the nanoseconds.
  Duration half{lease.secs / 2, lease.nanos / 2 + (lease.secs % 2 ? 500'000'000u : 0u)};
  return std::min(half, Duration::from_millis(100));
}

bool SensingForwardThrottle::allow(uint64_t origin, const InterestId& id, Duration gap, Instant now) {
  std::lock_guard lock(mu_);
  const Key k{origin, id};
  auto it = last_.find(k);
  if (it != last_.end()) {
    if (age(now, it->second) < gap) return false;
    it->second = now;
    return true;
  }
  if (last_.size() >= kHardCap) {
    std::erase_if(last_, [&](const auto& e) { return age(now, e.second) > Duration::from_nanos(kSweepAge); });
    if (last_.size() >= kHardCap) {
      ++refused_full_;
      return false;
    }
  }
  last_.emplace(k, now);
  if (last_.size() > kSweepAbove) {
    std::erase_if(last_, [&](const auto& e) { return age(now, e.second) > Duration::from_nanos(kSweepAge); });
  }
  return true;
}

size_t SensingForwardThrottle::size() const {
  std::lock_guard lock(mu_);
  return last_.size();
}

uint64_t SensingForwardThrottle::refused_full() const {
  std::lock_guard lock(mu_);
  return refused_full_;
}

}  // namespace zor::mesh::sensing
