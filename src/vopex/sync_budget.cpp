#include "vopex/sync_budget.h"

#include <algorithm>
#include <cmath>

namespace zor::vopex {

namespace {
// A bucket within this of its capacity counts as full (refills are floats).
constexpr double kFullSlack = 0x1p-52;

// The capacity as a byte count: truncated, saturating at the largest value.
uint64_t capacity_bytes(double capacity) {
  if (!(capacity > 0.0)) return 0;
  if (capacity >= 0x1p64) return UINT64_MAX;
  return static_cast<uint64_t>(capacity);
}
}  // namespace

SyncBudget::SyncBudget(double rate_bytes_per_sec, uint64_t now_ns)
    : bucket_(rate_bytes_per_sec, rate_bytes_per_sec, now_ns), last_background_grant_ns_(now_ns) {}

bool SyncBudget::try_consume(uint64_t bytes, uint8_t mode, uint64_t now_ns, float background_fraction) {
  if (bytes == 0) return true;
  const double b = static_cast<double>(bytes);
  std::lock_guard lock(mu_);
  bucket_.refill(now_ns);
  const double capacity = bucket_.capacity();
  switch (mode) {
    case 0: {
      if (bucket_.try_take(b)) return true;
      // Full within float error. The slack is relative below one byte of
      // capacity: an absolute 2^-52 would call an emptied bucket of a tiny
      // budget (fraction near zero) full again at once, and grant every
      // oversized request.
      const double slack = std::min(kFullSlack, capacity * kFullSlack);
      if (bytes > capacity_bytes(capacity) && bucket_.tokens() >= capacity - slack) {
        bucket_.set_tokens(0.0);
        return true;
      }
      return false;
    }
    case 1: {
      const double f = static_cast<double>(background_fraction);
      const double keep = std::max(1.0 - f, 0.0) * capacity;
      if (b <= bucket_.tokens() && bucket_.tokens() - b >= keep) {
        bucket_.try_take(b);
      } else {
        const uint64_t interval_ns = kBackgroundInterval.as_nanos_saturating();
        if (last_background_grant_ns_ && now_ns - std::min(now_ns, *last_background_grant_ns_) <= interval_ns) {
          return false;
        }
        if (b > 0.1 * capacity) return false;
        bucket_.take_saturating(b);
      }
      last_background_grant_ns_ = now_ns;
      return true;
    }
    default:
      if (b > 0.5 * capacity) return false;
      bucket_.take_saturating(b);
      debt_ += b;
      return true;
  }
}

void SyncBudget::refund(uint64_t bytes) {
  if (bytes == 0) return;
  double left = static_cast<double>(bytes);
  std::lock_guard lock(mu_);
  if (debt_ > 0.0) {
    const double repaid = std::min(left, debt_);
    debt_ -= repaid;
    left -= repaid;
  }
  if (left > 0.0) bucket_.set_tokens(std::floor(std::max(bucket_.tokens(), 0.0)) + left);
}

SyncBudget::State SyncBudget::state() const {
  std::lock_guard lock(mu_);
  return {bucket_.tokens(), bucket_.capacity(), debt_};
}

}  // namespace zor::vopex
