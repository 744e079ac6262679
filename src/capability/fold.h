// Folds: node-local tables holding, per key, the newest accepted signed
// envelope some publisher sent for that key, until it expires.
//
// A fold is made of five separately shared parts plus the handle of its
// expiry sweeper:
//   state     reader-writer lock over the entries and the by-publisher index
//   index     reader-writer lock over the kind's secondary index (the
//             capability fold's tag index; the island folds keep none, but
//             every writer still takes the lock)
//   metrics   lock-free counters
//   observer  reader-writer lock over an optional event callback
//   changes   a counter with watchers, bumped by every mutation
// Lock order: observer slot, state, index, change counter (the counter's own
// lock is held only to increment; watchers are woken after it is released).
//
// Invariants every writer keeps while holding state and index for writing:
// one entry per key; a key is in its publisher's set exactly when the entry
// exists, and no publisher keeps an empty set; the tag index lists exactly
// the tags of the entries present; `live` equals the number of entries; each
// mutation bumps the change counter (the sweeper once per pass).
//
// Instants are steady-clock time points, so wall-clock changes never move an
// expiry.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/duration.h"
#include "capability/fold_record.h"
#include "rt/join.h"
#include "rt/scope.h"
#include "rt/select.h"
#include "rt/task.h"
#include "rt/watch.h"

namespace zor::capability {

using FoldClock = std::chrono::steady_clock;
using FoldInstant = FoldClock::time_point;

inline constexpr std::chrono::milliseconds kExpirySweepPeriod{500};
inline constexpr size_t kExpiryBatchLimit = 1024;
inline constexpr std::chrono::seconds kCapabilityFoldDefaultTtl{60};
inline constexpr std::chrono::seconds kReservationFoldDefaultTtl{30};
inline constexpr std::chrono::seconds kIslandFoldDefaultTtl{30};

// Why a fold refused to change its state.
struct FoldApplyError {
  enum class Kind : uint8_t { InvalidGeneration, RestoreRefused };
  Kind kind = Kind::InvalidGeneration;
  uint64_t value = 0;  // InvalidGeneration: the publisher's node id; RestoreRefused: entries held

  // "invalid generation 0 from publisher {id}", "restore refused: fold is non-empty (len={n})".
  std::string display() const;
  friend bool operator==(const FoldApplyError&, const FoldApplyError&) = default;
};

template <class Record>
struct FoldEntry {
  Record record;
  uint64_t publisher = 0;
  uint64_t generation = 1;  // at least 1
  FoldInstant inserted_at{};
  FoldInstant expires_at{};  // inserted_at + the envelope's TTL, or the kind's default
};

// inserted_at plus the envelope's own TTL in seconds, or the kind's default
// when the envelope names none, at most `ceiling`; inserted_at itself should
// the sum pass the clock's range (the entry then expires at the next pass).
inline FoldInstant fold_expiry(FoldInstant inserted_at, std::optional<uint32_t> ttl_secs,
                               std::chrono::seconds kind_default,
                               std::chrono::seconds ceiling = std::chrono::seconds::max()) {
  // In seconds first: a ceiling of seconds::max() has no nanosecond form.
  const std::chrono::seconds asked = ttl_secs ? std::chrono::seconds(*ttl_secs) : kind_default;
  const FoldClock::duration life = std::min(asked, ceiling);
  if (life > FoldClock::duration::zero() && inserted_at > FoldInstant::max() - life) return inserted_at;
  return inserted_at + life;
}

template <class Key, class Record, class KeyHash = std::hash<Key>>
struct FoldState {
  using KeyType = Key;
  std::unordered_map<Key, FoldEntry<Record>, KeyHash> entries;
  std::unordered_map<uint64_t, std::unordered_set<Key, KeyHash>> by_publisher;

  // Removes `key` from its publisher's set, and the publisher when its set
  // becomes empty.
  void unlink_publisher(const Key& key, uint64_t publisher) {
    auto it = by_publisher.find(publisher);
    if (it == by_publisher.end()) return;
    it->second.erase(key);
    if (it->second.empty()) by_publisher.erase(it);
  }
};

template <class T>
struct RwLocked {
  mutable std::shared_mutex mu;
  T value;
};

struct FoldMetrics {
  std::atomic<uint64_t> live{0};
  std::atomic<uint64_t> inserted{0};
  std::atomic<uint64_t> replaced{0};
  std::atomic<uint64_t> rejected{0};
  std::atomic<uint64_t> expired{0};
  std::atomic<uint64_t> queries{0};  // lookups the fold counts (the reservation fold's holder reads)
  std::atomic<uint64_t> evicted{0};  // entries removed for room before their expiry
};

// A relaxed copy of a fold's counters and its change counter; the values
// need not be consistent with each other.
struct FoldCounts {
  uint64_t live = 0;
  uint64_t inserted = 0;
  uint64_t replaced = 0;
  uint64_t rejected = 0;
  uint64_t expired = 0;
  uint64_t queries = 0;
  uint64_t changes = 0;
  uint64_t evicted = 0;
};

// Writer step of an apply: stores `entry` under `key` in a state the caller
// holds for writing (with the index lock), moving the key between publishers'
// sets and counting the insertion or replacement. Returns the entry it
// displaced, if any, so the caller can drop it from the kind's index. The
// caller bumps the change counter once the fold's locks are released.
template <class Key, class Record, class KeyHash>
std::optional<FoldEntry<Record>> store_entry(FoldState<Key, Record, KeyHash>& st, FoldMetrics& metrics, const Key& key,
                                             FoldEntry<Record> entry) {
  const uint64_t publisher = entry.publisher;
  std::optional<FoldEntry<Record>> displaced;
  if (auto it = st.entries.find(key); it != st.entries.end()) {
    displaced = std::move(it->second);
    st.unlink_publisher(key, displaced->publisher);
    it->second = std::move(entry);
    metrics.replaced.fetch_add(1, std::memory_order_relaxed);
  } else {
    st.entries.emplace(key, std::move(entry));
    metrics.live.fetch_add(1, std::memory_order_relaxed);
    metrics.inserted.fetch_add(1, std::memory_order_relaxed);
  }
  st.by_publisher[publisher].insert(key);
  return displaced;
}

// What some fold operations report (never apply, never the sweeper).
struct FoldEvent {
  std::string reason;  // e.g. "ownership-retracted"
  uint64_t publisher = 0;
  uint64_t count = 0;
};

struct FoldObserverSlot {
  mutable std::shared_mutex mu;
  std::function<void(const FoldEvent&)> observer;  // guarded by mu; may be empty
};

// The fold's mutation counter. bump() increments under the counter's own
// lock and wakes watchers after releasing it.
class ChangeCounter {
 public:
  ChangeCounter() : tx_(rt::watch::channel<uint64_t>(0).first) {}

  uint64_t value() const {
    std::lock_guard<std::mutex> lk(mu_);
    return value_;
  }
  uint64_t bump() {
    uint64_t v;
    {
      std::lock_guard<std::mutex> lk(mu_);
      v = ++value_;
    }
    (void)tx_.send_replace(v);
    return v;
  }
  // A receiver whose changed() completes after the next bump.
  rt::watch::Receiver<uint64_t> subscribe() const { return tx_.subscribe(); }

 private:
  mutable std::mutex mu_;
  uint64_t value_ = 0;  // guarded by mu_
  rt::watch::Sender<uint64_t> tx_;
};

// The secondary index of folds that keep none.
struct NoFoldIndex {
  template <class Key, class Record>
  void on_removed(const Key&, const Record&) {}
};

// The capability fold's tag index: tag text -> keys of the entries carrying it.
class CapabilityTagIndex {
 public:
  void insert(const CapabilityKey& key, const std::vector<std::string>& tags);
  void remove(const CapabilityKey& key, const std::vector<std::string>& tags);
  void on_removed(const CapabilityKey& key, const CapabilityFoldRecord& r) { remove(key, r.tags); }
  // Keys of the entries carrying `tag`; empty when none.
  std::vector<CapabilityKey> keys_with(const std::string& tag) const;
  size_t tag_count() const { return by_tag_.size(); }

 private:
  std::unordered_map<std::string, std::unordered_set<CapabilityKey, CapabilityKeyHash>> by_tag_;
};

// The five shared parts of one fold.
template <class Key, class Record, class KeyHash, class Index>
struct FoldParts {
  using State = FoldState<Key, Record, KeyHash>;
  using IndexType = Index;

  std::shared_ptr<RwLocked<State>> state;
  std::shared_ptr<RwLocked<Index>> index;
  std::shared_ptr<FoldMetrics> metrics;
  std::shared_ptr<FoldObserverSlot> observer;
  std::shared_ptr<ChangeCounter> changes;

  static FoldParts make() {
    return FoldParts{std::make_shared<RwLocked<State>>(), std::make_shared<RwLocked<Index>>(),
                     std::make_shared<FoldMetrics>(), std::make_shared<FoldObserverSlot>(),
                     std::make_shared<ChangeCounter>()};
  }
};

template <class Parts>
FoldCounts fold_counts(const Parts& p) {
  const auto r = std::memory_order_relaxed;
  const FoldMetrics& m = *p.metrics;
  return FoldCounts{m.live.load(r),    m.inserted.load(r), m.replaced.load(r),  m.rejected.load(r),
                    m.expired.load(r), m.queries.load(r),  p.changes->value(), m.evicted.load(r)};
}

// What the sweeper holds between ticks: nothing that keeps the fold alive.
template <class Parts>
struct WeakFoldParts {
  std::weak_ptr<RwLocked<typename Parts::State>> state;
  std::weak_ptr<RwLocked<typename Parts::IndexType>> index;
  std::weak_ptr<FoldMetrics> metrics;
  std::weak_ptr<FoldObserverSlot> observer;
  std::weak_ptr<ChangeCounter> changes;

  explicit WeakFoldParts(const Parts& p)
      : state(p.state), index(p.index), metrics(p.metrics), observer(p.observer), changes(p.changes) {}
};

// A fold: its shared parts and the handle of its sweeper.
template <class Parts>
struct Fold {
  Parts parts = Parts::make();
  std::optional<rt::JoinHandle<void>> sweeper;
};

using CapabilityFoldParts = FoldParts<CapabilityKey, CapabilityFoldRecord, CapabilityKeyHash, CapabilityTagIndex>;

struct SweepReport {
  bool fold_gone = false;  // state, index or metrics were dropped: the sweeper ends
  uint64_t removed = 0;
  uint64_t batches = 0;  // removal batches run (each at most the batch limit)
};

// Scan step of a pass: under the read lock, the keys of up to `limit`
// entries whose expires_at is at or before `now`, in the map's order.
template <class State>
std::vector<typename State::KeyType> collect_expired(const RwLocked<State>& state, FoldInstant now, size_t limit) {
  std::vector<typename State::KeyType> out;
  std::shared_lock<std::shared_mutex> rd(state.mu);
  for (const auto& [key, entry] : state.value.entries) {
    if (out.size() >= limit) break;
    if (entry.expires_at <= now) out.push_back(key);
  }
  return out;
}

// Removal step of a pass: under the state and index write locks, removes the
// collected keys still expired at `now` (an entry renewed since the scan
// stays), keeping the publisher index, the kind's index and the counters in
// step. Returns the number removed.
template <class State, class Index>
uint64_t remove_expired(RwLocked<State>& state, RwLocked<Index>& index, FoldMetrics& metrics,
                        const std::vector<typename State::KeyType>& keys, FoldInstant now) {
  uint64_t removed = 0;
  std::unique_lock<std::shared_mutex> wr(state.mu);
  std::unique_lock<std::shared_mutex> iw(index.mu);
  auto& st = state.value;
  for (const auto& key : keys) {
    if (st.entries.empty()) break;
    auto it = st.entries.find(key);
    if (it == st.entries.end()) continue;
    if (it->second.expires_at > now) continue;
    auto entry = std::move(it->second);
    st.entries.erase(it);
    st.unlink_publisher(key, entry.publisher);
    index.value.on_removed(key, entry.record);
    metrics.live.fetch_sub(1, std::memory_order_relaxed);
    metrics.expired.fetch_add(1, std::memory_order_relaxed);
    ++removed;
  }
  return removed;
}

// One sweeper pass at the instant `now`: removes every entry whose
// expires_at is at or before `now`, in batches of at most `batch_limit` keys
// (each scanned under the read lock, removed under the write locks), and
// bumps the change counter once when anything was removed. Holds the
// observer slot for reading around the whole pass; never calls it.
template <class Parts>
SweepReport sweep_expired(const WeakFoldParts<Parts>& weak, FoldInstant now, size_t batch_limit = kExpiryBatchLimit) {
  SweepReport report;
  auto state = weak.state.lock();
  auto index = state ? weak.index.lock() : nullptr;
  auto metrics = index ? weak.metrics.lock() : nullptr;
  if (!metrics) {
    report.fold_gone = true;
    return report;
  }
  auto observer = weak.observer.lock();
  std::shared_lock<std::shared_mutex> observer_hold;
  if (observer) observer_hold = std::shared_lock<std::shared_mutex>(observer->mu);
  if (batch_limit == 0) batch_limit = 1;
  for (;;) {
    auto keys = collect_expired(*state, now, batch_limit);
    if (keys.empty()) break;
    ++report.batches;
    const uint64_t removed = remove_expired(*state, *index, *metrics, keys, now);
    report.removed += removed;
    // Nothing removed: every collected key was renewed or taken meanwhile,
    // and a full batch could hide more, so only a short batch ends here.
    if (removed == 0 && keys.size() < batch_limit) break;
  }
  if (report.removed > 0) {
    if (auto changes = weak.changes.lock()) changes->bump();
  }
  return report;
}

// The expiry sweeper of one fold: a pass at once, then one every `period`,
// until `stop` is cancelled or a tick finds the fold dropped. Holds only
// weak references between ticks. `period` must be above zero.
template <class Parts>
rt::Task<void> run_expiry_sweeper(WeakFoldParts<Parts> weak, std::chrono::nanoseconds period,
                                  rt::CancellationToken stop) {
  using Clock = std::chrono::steady_clock;
  auto next = Clock::now();
  for (;;) {
    if (stop.is_cancelled()) co_return;
    if (sweep_expired(weak, Clock::now()).fold_gone) co_return;
    next += period;
    const auto now = Clock::now();
    if (next < now) next = now;  // a late pass does not burst to catch up
    auto woke = co_await rt::select(rt::on_cancelled(stop), rt::on_sleep_until(next));
    if (woke.index() == 0) co_return;
  }
}

// Spawns the sweeper in `scope` (it stops with the scope) and returns its
// handle, which the fold keeps.
template <class Parts>
rt::JoinHandle<void> spawn_expiry_sweeper(const rt::TaskScope& scope, const Parts& parts,
                                          std::chrono::nanoseconds period = kExpirySweepPeriod) {
  if (period <= std::chrono::nanoseconds::zero()) period = std::chrono::nanoseconds(1);
  return scope.spawn(run_expiry_sweeper<Parts>(WeakFoldParts<Parts>(parts), period, scope.token()));
}

}  // namespace zor::capability
