// PacketPool: a session's stock of ready PacketBuilders, keyed with the
// session's tx key and sharing its nonce counter.
//
// Builders circulate through two levels:
// - a per-thread cache (a stack per pool, at most 16 builders) that needs no
//   synchronisation: a thread sending repeatedly on one session touches only
//   its own cache (one map lookup, one pop, one push);
// - the pool's shared lock-free queue of at most `capacity` builders, from
//   which an empty thread cache refills 8 at a time and into which a full
//   one overflows.
// A builder is in exactly one place: the queue, one thread's cache, or on
// loan in a PooledBuilder. A new pool holds no builder: acquire never fails,
// and with no builder stocked it makes one; release frees a builder nobody
// has room for, so a burst shrinks back to at most capacity + 16 per thread,
// and a session that sends from one thread at a time holds one builder.
//
// When the pool dies, the builders in its queue die with it; those parked
// in thread caches are freed at that thread's next sweep (every 4096 pool
// operations on the thread) or when the thread ends.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "base/mpmc_queue.h"
#include "crypto/secret.h"
#include "wire/builder.h"

namespace zor::wire {

class PooledBuilder;

class PacketPool {
 public:
  static constexpr size_t kRefillBatch = 8;
  static constexpr size_t kThreadCacheMax = 2 * kRefillBatch;
  static constexpr uint32_t kSweepEvery = 4096;

  // A pool stocking at most `capacity` builders (at least 1; 0 is a
  // programming error) for the session `session_id` keyed with `tx_key`,
  // with a fresh nonce counter at 0 and aux_id 0; empty until its first
  // loan comes back.
  static std::shared_ptr<PacketPool> create(const crypto::Key32& tx_key, uint64_t session_id, size_t capacity);

  PacketPool(const PacketPool&) = delete;
  PacketPool& operator=(const PacketPool&) = delete;
  ~PacketPool();

  // Lends a builder keyed for this pool's session. The loan must end before
  // the pool dies.
  PooledBuilder acquire();
  // Takes the builder out of `loan` (leaving it empty) and stocks or frees
  // it; nothing happens for an empty loan. PooledBuilder's destructor calls
  // this.
  void release(PooledBuilder& loan) noexcept;

  uint64_t pool_id() const noexcept { return pool_id_; }
  uint64_t session_id() const noexcept { return session_id_; }
  uint64_t aux_id() const noexcept { return aux_id_; }
  size_t capacity() const noexcept { return capacity_; }
  const std::shared_ptr<NonceCounter>& nonce_counter() const noexcept { return counter_; }

  // Observation for tests and statistics: builders in the shared queue, and
  // builders of this pool in the calling thread's cache.
  size_t queued() const noexcept { return queued_.load(std::memory_order_relaxed); }
  size_t cached_on_this_thread() const noexcept;

 private:
  PacketPool(const crypto::Key32& tx_key, uint64_t session_id, size_t capacity);

  std::unique_ptr<PacketBuilder> make_builder() const;
  // Re-keys a builder that belongs to another session and hands it this
  // pool's aux_id.
  void prepare(PacketBuilder& b) const;
  std::unique_ptr<PacketBuilder> pop_queue() noexcept;
  // Frees the builder when the queue holds `capacity` already.
  void push_queue(std::unique_ptr<PacketBuilder> b) noexcept;

  MpmcQueue<std::unique_ptr<PacketBuilder>> queue_;
  std::atomic<size_t> queued_{0};  // reserved queue places; never above capacity_
  crypto::Key32 key_;
  uint64_t pool_id_;
  uint64_t session_id_;
  uint64_t aux_id_ = 0;
  size_t capacity_;
  std::shared_ptr<const void> liveness_;  // thread caches hold weak references
  std::shared_ptr<NonceCounter> counter_;
};

// The loan of one builder. Access after the builder was released is a
// programming error and fatal ("BUG: PooledBuilder used after drop").
class PooledBuilder {
 public:
  PooledBuilder(PooledBuilder&& o) noexcept : pool_(o.pool_), builder_(std::move(o.builder_)) {}
  PooledBuilder& operator=(PooledBuilder&& o) noexcept;
  ~PooledBuilder() { reset(); }

  PacketBuilder& operator*() { return get(); }
  PacketBuilder* operator->() { return &get(); }
  PacketBuilder& get();
  bool has_builder() const noexcept { return builder_ != nullptr; }
  // Gives the builder back to the pool now.
  void reset() noexcept {
    if (pool_ && builder_) pool_->release(*this);
  }

 private:
  friend class PacketPool;
  PooledBuilder(PacketPool* pool, std::unique_ptr<PacketBuilder> b) noexcept : pool_(pool), builder_(std::move(b)) {}

  PacketPool* pool_;  // not owned: the loan must not outlive the pool
  std::unique_ptr<PacketBuilder> builder_;
};

// Borrows a builder of `pool`, writes one heartbeat packet and gives the
// builder back.
Bytes build_heartbeat(PacketPool& pool);

}  // namespace zor::wire
