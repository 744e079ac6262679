// The result cache of a query runner: recent results by plan and epoch,
// bounded by entry count and by an estimate of their bytes, least recently
// used first out.
//
// A key is the plan's hash word, the reader's epoch and the key bytes
// themselves: a hit compares the bytes too, so two plans whose hashes
// collide never answer each other, and an append (a new epoch) makes every
// older entry unreachable.
//
// Shape: a slot vector holding entries linked into one recency list (most
// recent at head_), a hash index from key to slot, and a free list of slots
// released by removals, reused before the vector grows. One mutex guards
// everything; every operation holds it for its whole duration and never
// waits inside.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "querda/plan.h"

namespace zor::querda {

struct CacheKey {
  uint64_t hash = 0;
  uint64_t epoch = 0;
  std::vector<uint8_t> bytes;
  friend bool operator==(const CacheKey&, const CacheKey&) = default;
};

// Permanent: never expires. TimeBound: expires `ttl` after the write (a ttl
// of zero makes every lookup miss while writes still succeed).
struct CachePolicy {
  enum class Kind : uint8_t { Permanent, TimeBound };
  Kind kind = Kind::TimeBound;
  std::chrono::nanoseconds ttl = std::chrono::seconds(5);
  static CachePolicy permanent() { return {Kind::Permanent, {}}; }
  static CachePolicy time_bound(std::chrono::nanoseconds t) { return {Kind::TimeBound, t}; }
};

using MonotonicClock = std::chrono::steady_clock;

struct CachedResult {
  std::vector<ResultRow> rows;
  MonotonicClock::time_point inserted_at;
  std::optional<std::chrono::nanoseconds> ttl;  // none: permanent
  uint64_t weight = 0;                          // estimated bytes
};

class QueryResultCache {
 public:
  virtual ~QueryResultCache() = default;
  virtual std::optional<CachedResult> get(const CacheKey& key) = 0;
  virtual void put(CacheKey key, CachedResult value) = 0;
  virtual void clear() = 0;
  virtual size_t len() const = 0;
  bool is_empty() const { return len() == 0; }
};

inline constexpr size_t kCacheMaxEntries = 1024;
inline constexpr uint64_t kCacheMaxBytes = 268435456;

class LruQueryCache final : public QueryResultCache {
 public:
  // `now` reads the monotonic clock (tests inject their own).
  explicit LruQueryCache(size_t max_entries = kCacheMaxEntries, uint64_t max_bytes = kCacheMaxBytes,
                         std::function<MonotonicClock::time_point()> now = MonotonicClock::now);

  std::optional<CachedResult> get(const CacheKey& key) override;
  // A value heavier than max_bytes is dropped and changes nothing.
  void put(CacheKey key, CachedResult value) override;
  void clear() override;
  size_t len() const override;
  uint64_t total_weight() const;

 private:
  static constexpr size_t kNone = SIZE_MAX;
  struct Slot {
    CacheKey key;
    CachedResult value;
    size_t newer = kNone;  // towards head_
    size_t older = kNone;  // towards tail_
  };
  struct KeyHash {
    uint64_t seed;
    size_t operator()(const CacheKey& k) const noexcept;
  };

  void unlink(size_t i);
  void link_front(size_t i);
  void remove(size_t i);

  const size_t max_entries_;
  const uint64_t max_bytes_;
  const std::function<MonotonicClock::time_point()> now_;
  mutable std::mutex mu_;
  std::vector<Slot> slots_;
  std::vector<size_t> free_;
  std::unordered_map<CacheKey, size_t, KeyHash> index_;
  size_t head_ = kNone;  // most recently used
  size_t tail_ = kNone;  // least recently used
  uint64_t total_ = 0;
};

}  // namespace zor::querda
