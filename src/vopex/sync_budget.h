// SyncBudget: the bytes a leader may ship in sync responses for one channel,
// a token bucket whose capacity equals its rate (one second of traffic),
// with three budget classes chosen by the request's sync mode:
//   0  foreground: take from the bucket; a request larger than the whole
//      bucket is granted once when the bucket is full, and empties it;
//   1  background: may take only down to the share kept for foreground work
//      ((1 - background_fraction) x capacity); beyond that one small request
//      (at most a tenth of the capacity) per background interval;
//   2+ lent: up to half the capacity even from an empty bucket, recorded as
//      debt, which refunds repay first.
// Time is injected (monotonic nanoseconds). One lock, held only inside the
// two operations.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>

#include "base/duration.h"
#include "base/token_bucket.h"

namespace zor::vopex {

class SyncBudget {
 public:
  static constexpr Duration kBackgroundInterval = Duration::from_secs(60);

  // Full bucket; the refill clock and the last background grant both start
  // at `now_ns`.
  SyncBudget(double rate_bytes_per_sec, uint64_t now_ns);

  // Granted (true) or refused (false). Zero bytes are always granted and
  // change nothing.
  bool try_consume(uint64_t bytes, uint8_t mode, uint64_t now_ns, float background_fraction);
  // Gives back bytes that were granted but not shipped: debt first, then the
  // bucket (up to its capacity).
  void refund(uint64_t bytes);

  struct State {
    double tokens;
    double capacity;
    double debt;
  };
  State state() const;

 private:
  mutable std::mutex mu_;
  TokenBucket bucket_;
  double debt_ = 0.0;
  std::optional<uint64_t> last_background_grant_ns_;
};

}  // namespace zor::vopex
