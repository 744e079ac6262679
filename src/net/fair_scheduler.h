// FairScheduler: the router's outgoing packets, queued per stream plus one
// priority lane, released in weighted round-robin order.
//
// Shape:
//   priority_lane  bounded lock-free FIFO, always served first
//   streams        stream id -> StreamQueue {bounded FIFO, sent_in_round,
//                  weight >= 1}; keyed by the id alone, so equal ids towards
//                  different peers share a queue and a weight
//   stream_list    snapshot of the stream ids in round-robin order, replaced
//                  whole (list_version counts rebuilds)
//   rr_cursor      moves one step per packet taken from a stream, so the
//                  scan's starting stream shifts after every such packet
//
// Within a round a stream of weight w yields at most quantum x w packets
// (saturating); a new round starts only when no stream is eligible. Every
// 1024th dequeue sweeps out streams whose queue is empty and that nobody but
// the map holds. Producers (enqueue, register_stream) may run on any
// thread; dequeue runs on the one forwarding task.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "base/bytes.h"
#include "base/mpmc_queue.h"
#include "base/sharded_map.h"
#include "base/swap_slot.h"
#include "net/peer_addr.h"
#include "rt/sync.h"
#include "rt/task.h"

namespace zor::net {

inline constexpr size_t ROUTER_QUEUE_CAPACITY = 1024;
inline constexpr uint64_t ROUTER_QUANTUM = 16;
inline constexpr uint64_t STREAM_SWEEP_EVERY = 1024;

struct ScheduledPacket {
  Bytes payload;  // the finished datagram
  uint64_t stream_id = 0;  // ignored for priority packets
  PeerAddr dest;
  bool priority = false;
};

// A bounded FIFO of exactly `capacity` items over the lock-free ring (whose
// own size is a power of two): the count is reserved before the push, so a
// push beyond the capacity fails even when the ring has room. The ring is
// made by the first push (a queue that never carries a packet, such as the
// one an open stream registers, costs no ring) and kept from then on.
template <class T>
class BoundedFifo {
 public:
  explicit BoundedFifo(size_t capacity) : capacity_(capacity) {}
  BoundedFifo(const BoundedFifo&) = delete;
  BoundedFifo& operator=(const BoundedFifo&) = delete;
  ~BoundedFifo() { delete ring_.load(std::memory_order_acquire); }

  bool try_push(T&& v) {
    if (len_.fetch_add(1, std::memory_order_acq_rel) >= capacity_) {
      len_.fetch_sub(1, std::memory_order_acq_rel);
      return false;
    }
    if (!ring().try_push(std::move(v))) {
      len_.fetch_sub(1, std::memory_order_acq_rel);
      return false;
    }
    return true;
  }
  std::optional<T> try_pop() {
    MpmcQueue<T>* r = ring_.load(std::memory_order_acquire);
    if (!r) return std::nullopt;
    auto v = r->try_pop();
    if (v) len_.fetch_sub(1, std::memory_order_acq_rel);
    return v;
  }
  bool empty() const noexcept { return len_.load(std::memory_order_acquire) == 0; }
  size_t len() const noexcept { return len_.load(std::memory_order_acquire); }
  size_t capacity() const noexcept { return capacity_; }
  // Whether a push made the ring yet.
  bool has_ring() const noexcept { return ring_.load(std::memory_order_acquire) != nullptr; }

 private:
  // The ring, made now when this is the first push; of two racing first
  // pushes one installs its ring and the other frees its own.
  MpmcQueue<T>& ring() {
    MpmcQueue<T>* r = ring_.load(std::memory_order_acquire);
    if (r) return *r;
    auto made = std::make_unique<MpmcQueue<T>>(capacity_);
    if (ring_.compare_exchange_strong(r, made.get(), std::memory_order_acq_rel, std::memory_order_acquire))
      return *made.release();
    return *r;
  }

  std::atomic<MpmcQueue<T>*> ring_{nullptr};
  size_t capacity_;
  std::atomic<size_t> len_{0};  // reserved places: pushes under way and items queued
};

struct StreamQueue {
  explicit StreamQueue(size_t capacity, uint64_t w) : queue(capacity), weight(w) {}
  BoundedFifo<ScheduledPacket> queue;
  std::atomic<uint64_t> sent_in_round{0};
  std::atomic<uint64_t> weight;  // at least 1
};

class FairScheduler {
 public:
  // `capacity` (at least 1) bounds the priority lane and every stream queue.
  FairScheduler(uint64_t quantum, size_t capacity);
  FairScheduler(const FairScheduler&) = delete;
  FairScheduler& operator=(const FairScheduler&) = delete;

  // True when queued; false (packet released, `dropped` + 1) when its queue
  // is full. A stream queue created for the packet stays even then.
  bool enqueue(ScheduledPacket packet);
  // The stream's weight becomes max(fairness_weight, 1); a new stream gets
  // an empty queue.
  void register_stream(uint64_t stream_id, uint8_t fairness_weight);
  // Only the forwarding task calls this.
  std::optional<ScheduledPacket> dequeue();
  // Completes when a packet was accepted since the last wait (or during it).
  rt::Task<void> wait_for_work() const { return work_signal_.notified(); }
  // Wakes the forwarding task's wait_for_work() (or stores the one permit)
  // without a packet, so it looks at its stop token again.
  void wake_forwarder() const { work_signal_.notify_one(); }

  uint64_t pending() const noexcept { return pending_.load(std::memory_order_acquire); }
  uint64_t enqueued() const noexcept { return enqueued_.load(std::memory_order_relaxed); }
  uint64_t dropped() const noexcept { return dropped_.load(std::memory_order_relaxed); }
  uint64_t list_version() const noexcept { return list_version_.load(std::memory_order_acquire); }
  size_t stream_count() const { return streams_.len(); }
  std::optional<uint64_t> stream_weight(uint64_t stream_id) const;
  std::vector<uint64_t> stream_list() const;

 private:
  using StreamList = std::vector<uint64_t>;
  void rebuild_stream_list();
  void sweep_idle_streams();
  std::shared_ptr<StreamQueue> find(uint64_t id) const;
  ScheduledPacket take(StreamQueue& q, ScheduledPacket p);
  uint64_t quota(const StreamQueue& q) const noexcept;

  BoundedFifo<ScheduledPacket> priority_lane_;
  ShardedMap<uint64_t, std::shared_ptr<StreamQueue>> streams_;
  SwapSlot<StreamList> stream_list_;
  std::atomic<uint64_t> list_version_{0};
  uint64_t quantum_;
  size_t stream_capacity_;
  rt::Notify work_signal_;  // one stored permit at most
  std::atomic<uint64_t> enqueued_{0};
  std::atomic<uint64_t> dropped_{0};
  std::atomic<uint64_t> rr_cursor_{0};
  std::atomic<uint64_t> dequeue_calls_{0};
  std::atomic<uint64_t> pending_{0};
};

}  // namespace zor::net
