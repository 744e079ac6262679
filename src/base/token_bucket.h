// TokenBucket: the one rate limiter of the system. `tokens` grows at `rate`
// per second up to `capacity`, and callers take from it. Time is injected as
// monotonic nanoseconds (monotonic_nanos() in production, chosen instants in
// tests), so every rule built on it is tested without sleeping.
//
// Invariants: 0 <= tokens <= capacity; rate and capacity are finite and not
// negative (the constructor clamps anything else to 0). Time only moves
// forward: an instant at or before the last refill adds nothing.
//
// No lock inside: the owner guards the bucket together with whatever policy
// state it keeps beside it.
#pragma once

#include <cstdint>

namespace zor {

class TokenBucket {
 public:
  // Starts full, with its refill clock at `now_ns`.
  TokenBucket(double rate_per_sec, double capacity, uint64_t now_ns) noexcept;

  // Adds (now - last refill) x rate, up to capacity, and moves the refill
  // clock to `now_ns`; nothing when `now_ns` is not later.
  void refill(uint64_t now_ns) noexcept;

  // Takes `amount` when at least that much is there; false (and nothing
  // taken) otherwise. A negative or NaN amount is refused.
  bool try_take(double amount) noexcept;
  // Takes `amount` or everything there is, whichever is less.
  void take_saturating(double amount) noexcept;
  // Sets the level, clamped into [0, capacity].
  void set_tokens(double tokens) noexcept;

  double tokens() const noexcept { return tokens_; }
  double rate() const noexcept { return rate_; }
  double capacity() const noexcept { return capacity_; }
  bool is_full() const noexcept { return tokens_ >= capacity_; }
  uint64_t last_refill_ns() const noexcept { return last_refill_ns_; }

 private:
  double tokens_;
  double rate_;
  double capacity_;
  uint64_t last_refill_ns_;
};

}  // namespace zor
