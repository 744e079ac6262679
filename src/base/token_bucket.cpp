#include "base/token_bucket.h"

#include <algorithm>
#include <cmath>

namespace zor {

namespace {
// Finite and not negative, else 0: a bucket never holds NaN or infinity.
double sane(double v) noexcept { return std::isfinite(v) && v > 0.0 ? v : 0.0; }
}  // namespace

TokenBucket::TokenBucket(double rate_per_sec, double capacity, uint64_t now_ns) noexcept
    : tokens_(sane(capacity)), rate_(sane(rate_per_sec)), capacity_(sane(capacity)), last_refill_ns_(now_ns) {}

void TokenBucket::refill(uint64_t now_ns) noexcept {
  if (now_ns <= last_refill_ns_) return;
  const double elapsed_s = static_cast<double>(now_ns - last_refill_ns_) / 1e9;
  // elapsed x rate may overflow to infinity; min() brings it back to capacity.
  tokens_ = std::min(capacity_, tokens_ + elapsed_s * rate_);
  last_refill_ns_ = now_ns;
}

bool TokenBucket::try_take(double amount) noexcept {
  if (!(amount >= 0.0) || amount > tokens_) return false;
  tokens_ -= amount;
  return true;
}

void TokenBucket::take_saturating(double amount) noexcept {
  if (!(amount >= 0.0)) return;
  tokens_ = std::max(tokens_ - amount, 0.0);
}

void TokenBucket::set_tokens(double tokens) noexcept {
  if (std::isnan(tokens)) return;
  tokens_ = std::clamp(tokens, 0.0, capacity_);
}

}  // namespace zor
