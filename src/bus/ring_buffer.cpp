#include "bus/ring_buffer.h"

#include <algorithm>
#include <new>

#include "base/duration.h"
#include "base/hash.h"
#include "platform/fatal.h"
#include "rt/sync.h"

namespace zor::bus {

namespace {

constexpr uint64_t kLatencyMax = UINT32_MAX;
// Slot storage of a ring that has not held anything yet is empty; its first
// allocation holds this many slots (or the capacity, if smaller).
constexpr uint64_t kFirstSlotAllocation = 64;

}  // namespace

ShardLock::ShardLock() noexcept {
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ADAPTIVE_NP);
  pthread_mutex_init(&m_, &attr);
  pthread_mutexattr_destroy(&attr);
}

ShardLock::~ShardLock() { pthread_mutex_destroy(&m_); }

RawEvent RawEvent::from_bytes(Bytes payload) {
  const uint64_t h = xxh3_64(payload.span());
  return RawEvent{std::move(payload), h};
}

ShardMetrics::ShardMetrics(uint16_t id, uint64_t cap) : capacity(cap), created_at(monotonic_nanos()), shard_id(id) {}

void ShardMetrics::record_latency(uint64_t nanos) noexcept {
  const uint64_t sample = std::min(nanos, kLatencyMax);
  uint64_t cur = latency_packed.load(std::memory_order_relaxed);
  for (;;) {
    const uint64_t count = std::min((cur >> 32) + 1, kLatencyMax);
    const uint64_t sum = std::min((cur & kLatencyMax) + sample, kLatencyMax);
    const uint64_t next = (count << 32) | sum;
    if (latency_packed.compare_exchange_weak(cur, next, std::memory_order_relaxed)) return;
  }
}

Result<void, std::string> RingBuffer::check_capacity(uint64_t capacity) {
  if (capacity == 0 || (capacity & (capacity - 1)) != 0) return Err(std::string("capacity must be a power of 2"));
  if (capacity < 2) return Err(std::string("capacity must be at least 2"));
  return {};
}

RingBuffer::RingBuffer(uint16_t shard_id, uint64_t capacity, std::shared_ptr<ShardMetrics> metrics)
    : capacity_(capacity),
      stats_(std::make_shared<ShardStats>()),
      metrics_(std::move(metrics)),
      shard_id_(shard_id) {
  if (auto ok = check_capacity(capacity); !ok) platform::fatal("bus", "ring buffer: " + ok.error());
}

RingBuffer::~RingBuffer() {
  while (head_ != tail_) evict_oldest();
}

bool RingBuffer::reserve_one() noexcept {
  const uint64_t have = slots_.size();
  if (head_ - tail_ < have) return true;
  // Only reached while head - tail < capacity - 1, so have < capacity and
  // doubling stays within it.
  const uint64_t want = have == 0 ? std::min(capacity_, kFirstSlotAllocation) : have * 2;
  try {
    std::vector<BufferedEvent> grown(static_cast<size_t>(want));
    const uint64_t old_mask = have - 1;
    const uint64_t new_mask = want - 1;
    for (uint64_t k = tail_; k != head_; ++k) grown[k & new_mask] = std::move(slots_[k & old_mask]);
    slots_.swap(grown);
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  } catch (const std::length_error&) {
    return false;
  }
}

Result<uint64_t, RingBuffer::Full> RingBuffer::try_push(RawEvent ev) {
  return try_push_or_keep(ev);  // a refused `ev` is released on return
}

Result<uint64_t, RingBuffer::Full> RingBuffer::try_push_or_keep(RawEvent& ev) {
  bool sampled = false;
  uint64_t sample_start = 0;
  if (metrics_) {
    ++sample_counter_;
    if (sample_counter_ % 64 == 0) {
      sampled = true;
      sample_start = monotonic_nanos();
    }
  }
  const uint64_t ts = timestamps_.next();
  if (head_ - tail_ >= capacity_ - 1 || !reserve_one()) {
    bump_under_lock(stats_->events_dropped);
    return Err(Full{});
  }
  BufferedEvent& slot = slots_[head_ & (slots_.size() - 1)];
  slot.payload = std::move(ev.payload);
  slot.insertion_ts = ts;
  slot.shard_id = shard_id_;
  ++head_;
  bump_under_lock(stats_->events_ingested);
  if (metrics_) {
    bump_under_lock(metrics_->pushes);
    bump_under_lock(metrics_->window_pushes);
    if (sampled) {
      const uint64_t now = monotonic_nanos();
      metrics_->record_latency(now > sample_start ? now - sample_start : 0);
      metrics_->queue_depth.store(head_ - tail_, std::memory_order_relaxed);
    }
  }
  return ts;
}

void RingBuffer::evict_oldest() noexcept {
  if (head_ == tail_) return;
  slots_[tail_ & (slots_.size() - 1)] = BufferedEvent{};
  ++tail_;
}

size_t RingBuffer::pop_batch(std::vector<BufferedEvent>& out, size_t max) {
  const uint64_t n = std::min<uint64_t>(max, head_ - tail_);
  if (n == 0) return 0;
  out.reserve(out.size() + n);
  const uint64_t mask = slots_.size() - 1;
  // A moved-from slot holds no reference to its payload any more, so
  // nothing else needs clearing (this runs under the shard's lock).
  for (uint64_t i = 0; i < n; ++i) out.push_back(std::move(slots_[(tail_ + i) & mask]));
  tail_ += n;
  if (metrics_) metrics_->queue_depth.store(head_ - tail_, std::memory_order_relaxed);
  return static_cast<size_t>(n);
}

void Shard::wake_drainer(const std::shared_ptr<rt::Notify>& notify) { notify->notify_one(); }

}  // namespace zor::bus
