// One shard's bounded FIFO of events, and the records that travel through it.
//
// head counts every event ever pushed and tail every event ever popped; both
// only grow and head - tail is the number held. A ring of capacity C holds at
// most C - 1 events. Callers hold the shard's lock around every operation but
// construction; the counters in ShardStats / ShardMetrics are atomics that
// may be read without it.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "bus/adapter.h"
#include "bus/timestamp.h"

namespace zor::rt {
class Notify;
}

namespace zor::bus {

// An event as a producer hands it in. The routing hash (XXH3-64, seed 0,
// over the payload) is computed once, here, and never again.
struct RawEvent {
  Bytes payload;
  uint64_t hash = 0;

  static RawEvent from_bytes(Bytes payload);
  static RawEvent from_string(std::string s) { return from_bytes(Bytes::from_string(std::move(s))); }
};

// Adds n to a counter that only the holder of its shard's lock writes: a
// plain load and store instead of a locked read-modify-write, since no two
// writers can overlap. Readers may still read it at any time without the lock.
inline void bump_under_lock(std::atomic<uint64_t>& counter, uint64_t n = 1) noexcept {
  counter.store(counter.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
}

// Per-shard counters, shared between the ring, the shard's batch worker and
// statistics readers. events_ingested and events_dropped are written only
// under the shard's lock (bump_under_lock); batches_dispatched by the
// shard's batch worker alone.
struct ShardStats {
  std::atomic<uint64_t> events_ingested{0};  // accepted by try_push
  std::atomic<uint64_t> events_dropped{0};   // refused for fullness, plus evictions
  std::atomic<uint64_t> batches_dispatched{0};
};

// Load figures of one shard, kept only when the bus has a scaling policy.
struct ShardMetrics {
  ShardMetrics(uint16_t shard_id, uint64_t capacity);

  // Folds one sampled push latency into the packed accumulator: high 32 bits
  // sample count, low 32 bits latency sum in nanoseconds, both saturating at
  // 2^32 - 1 (the sample itself is clamped first).
  void record_latency(uint64_t nanos) noexcept;
  uint32_t latency_samples() const noexcept {
    return static_cast<uint32_t>(latency_packed.load(std::memory_order_relaxed) >> 32);
  }
  uint32_t latency_sum_nanos() const noexcept {
    return static_cast<uint32_t>(latency_packed.load(std::memory_order_relaxed));
  }

  const uint64_t capacity;
  // The next three are written only under the shard's lock.
  std::atomic<uint64_t> queue_depth{0};  // head - tail at the last pop or sampled push
  std::atomic<uint64_t> pushes{0};
  std::atomic<uint64_t> window_pushes{0};
  std::atomic<uint64_t> latency_packed{0};
  const uint64_t created_at;  // monotonic nanoseconds
  const uint16_t shard_id;
};

class RingBuffer {
 public:
  // The capacity rules, in this order: "capacity must be a power of 2",
  // "capacity must be at least 2". The event bus configuration admits only
  // valid capacities, so a ring built with an invalid one is a programming
  // error and ends the process.
  static Result<void, std::string> check_capacity(uint64_t capacity);

  RingBuffer(uint16_t shard_id, uint64_t capacity, std::shared_ptr<ShardMetrics> metrics);
  // Releases the held events oldest first.
  ~RingBuffer();
  RingBuffer(const RingBuffer&) = delete;
  RingBuffer& operator=(const RingBuffer&) = delete;

  struct Full {};

  // Stores the event and returns its insertion timestamp, or refuses it when
  // head - tail >= capacity - 1 (the event is released and counted in the
  // shard's events_dropped). A timestamp is drawn before the fullness test,
  // so a refused push still advances the generator.
  Result<uint64_t, Full> try_push(RawEvent ev);
  // The same, but a refused event stays with the caller (`ev` is moved from
  // only when it is stored), so it can be pushed again without taking a
  // second reference to its payload. Counts a refusal exactly as try_push.
  Result<uint64_t, Full> try_push_or_keep(RawEvent& ev);

  // Releases the oldest event, if any. Changes no counter.
  void evict_oldest() noexcept;

  // Appends up to max of the oldest events to out, oldest first; returns how
  // many were moved.
  size_t pop_batch(std::vector<BufferedEvent>& out, size_t max);

  uint64_t len() const noexcept { return head_ - tail_; }
  uint64_t head() const noexcept { return head_; }
  uint64_t tail() const noexcept { return tail_; }
  uint64_t capacity() const noexcept { return capacity_; }
  uint16_t shard_id() const noexcept { return shard_id_; }
  const std::shared_ptr<ShardStats>& stats() const noexcept { return stats_; }
  const std::shared_ptr<ShardMetrics>& metrics() const noexcept { return metrics_; }
  TimestampGenerator& timestamps() noexcept { return timestamps_; }

 private:
  // Makes room for one more event in the slot storage; false when memory
  // could not be had (the push is then refused like a full ring).
  bool reserve_one() noexcept;

  // Event number k lives in slots_[k & (slots_.size() - 1)]. The slot
  // storage is a power of two no larger than capacity_ and grows by doubling
  // as the ring fills, so memory follows what is held, not the configured
  // capacity.
  alignas(128) uint64_t head_ = 0;
  alignas(128) uint64_t tail_ = 0;
  alignas(128) std::vector<BufferedEvent> slots_;
  uint64_t capacity_;
  std::shared_ptr<ShardStats> stats_;
  std::shared_ptr<ShardMetrics> metrics_;
  TimestampGenerator timestamps_;
  uint16_t shard_id_;
  uint8_t sample_counter_ = 0;  // picks one push in 64 for latency sampling
};

// The lock of one shard. Producers hold it for one push (or one batch
// group) and the drainer for one pop of at most a chunk, so waits are short:
// a waiter spins for a while before it sleeps (glibc's adaptive mutex), which
// spares most contended pushes a trip through the scheduler.
class ShardLock {
 public:
  ShardLock() noexcept;
  ~ShardLock();
  ShardLock(const ShardLock&) = delete;
  ShardLock& operator=(const ShardLock&) = delete;

  void lock() noexcept { pthread_mutex_lock(&m_); }
  bool try_lock() noexcept { return pthread_mutex_trylock(&m_) == 0; }
  void unlock() noexcept { pthread_mutex_unlock(&m_); }

 private:
  pthread_mutex_t m_;
};

// One ring behind its lock; the lock and the ring each start a 128-byte
// block so producers of one shard never false-share with its drainer or with
// other shards.
//
// An idle drainer parks instead of polling: pop_or_park() leaves it a wake-up
// (a Notify) when the ring is empty, and the first locked() call that leaves
// events in the ring takes it and notifies after unlocking. Both happen under
// the lock, so an event pushed after the drainer's empty look always finds
// the wake-up; the Notify keeps a permit for a drainer not yet waiting.
class Shard {
 public:
  Shard(uint16_t id, uint64_t capacity, std::shared_ptr<ShardMetrics> metrics)
      : ring_(id, capacity, std::move(metrics)), stats_(ring_.stats()), id_(id) {}

  uint16_t id() const noexcept { return id_; }
  const std::shared_ptr<ShardStats>& stats() const noexcept { return stats_; }

  // Runs f(RingBuffer&) under the shard's lock.
  template <class F>
  decltype(auto) locked(F&& f) {
    WakeAfterUnlock wake;  // destroyed after the lock is released
    std::lock_guard<ShardLock> g(lock_);
    TakeWake take{*this, wake};  // destroyed first, under the lock
    return f(ring_);
  }

  // Wakes the drainer if it is parked (to see that it must stop).
  void wake_idle_drainer() {
    WakeAfterUnlock wake;
    std::lock_guard<ShardLock> g(lock_);
    wake.notify = std::move(idle_drainer_);
  }

  // Drainer side: moves up to `max` of the oldest events into `out`. When
  // there were none and `wake` is given, the next producer notifies it.
  size_t pop_or_park(std::vector<BufferedEvent>& out, size_t max, const std::shared_ptr<rt::Notify>& wake) {
    std::lock_guard<ShardLock> g(lock_);
    const size_t n = ring_.pop_batch(out, max);
    if (n == 0 && wake) idle_drainer_ = wake;
    return n;
  }
  // Runs f(RingBuffer&) only when the lock is free at once; false otherwise.
  template <class F>
  bool try_locked(F&& f) {
    std::unique_lock<ShardLock> g(lock_, std::try_to_lock);
    if (!g.owns_lock()) return false;
    f(ring_);
    return true;
  }

 private:
  struct WakeAfterUnlock {
    std::shared_ptr<rt::Notify> notify;
    ~WakeAfterUnlock() {
      if (notify) wake_drainer(notify);
    }
  };
  struct TakeWake {
    Shard& shard;
    WakeAfterUnlock& wake;
    ~TakeWake() {
      if (shard.idle_drainer_ && shard.ring_.len() != 0) wake.notify = std::move(shard.idle_drainer_);
    }
  };
  static void wake_drainer(const std::shared_ptr<rt::Notify>& notify);

  alignas(128) ShardLock lock_;
  std::shared_ptr<rt::Notify> idle_drainer_;  // guarded by lock_; set while the drainer is parked
  alignas(128) RingBuffer ring_;
  std::shared_ptr<ShardStats> stats_;
  uint16_t id_;
};

}  // namespace zor::bus
