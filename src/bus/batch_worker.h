// Delivery of one shard's events to the adapter, by two tasks per shard:
//
//   ring buffer --ShardDrainer--> chunk channel (1024 chunks) --BatchWorker--> adapter
//
// The drainer pops chunks of up to 1000 events (10000 in the final drain);
// the worker gathers chunks into a Batch, closes it by size (fixed or
// adaptive) or by age (max_delay since its first event), and awaits one
// delivery at a time with a per-attempt timeout and bounded retries. A slow
// adapter therefore fills the channel, then the ring, and the backpressure
// mode then acts on producers.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/duration.h"
#include "bus/adapter.h"
#include "bus/bus_counters.h"
#include "bus/config.h"
#include "bus/shard_manager.h"
#include "rt/mpsc.h"
#include "rt/sync.h"
#include "rt/task.h"

namespace zor::bus {

using Chunk = std::vector<BufferedEvent>;

inline constexpr size_t kChunkEvents = 1000;        // per chunk while running
inline constexpr size_t kFinalChunkEvents = 10000;  // per chunk in the final drain
inline constexpr size_t kChunkChannelCapacity = 1024;

using Instant = std::chrono::steady_clock::time_point;

// Steers the size threshold of one worker towards the events that arrive in
// about 5 ms, smoothed 3:1 towards the previous size and recomputed at most
// every 10 ms. history holds (instant, running total) samples within the
// velocity window, never more than 1024.
class AdaptiveBatcher {
 public:
  static constexpr size_t kMaxHistory = 1024;

  AdaptiveBatcher(uint64_t min_size, uint64_t max_size, Duration velocity_window, Instant start);

  // Counts n more received events (saturating).
  void add(uint64_t n) noexcept;
  // The adaptive step for a chunk that arrived at `now`.
  void step(Instant now);

  uint64_t current_batch_size() const noexcept { return current_; }
  uint64_t total() const noexcept { return total_; }
  size_t history_len() const noexcept { return history_.size(); }
  // The size the current history asks for, before smoothing.
  uint64_t target() const;

 private:
  struct Sample {
    Instant at;
    uint64_t total;
  };
  std::deque<Sample> history_;
  uint64_t total_ = 0;
  uint64_t current_;
  Instant last_adjustment_;
  uint64_t min_size_;
  uint64_t max_size_;
  std::chrono::nanoseconds window_;
};

// The retry pause after failed attempt `attempt` of shard `shard_id`:
// base 100 ms doubling up to 3200 ms, plus a fixed jitter from SipHash-1-3
// (zero key) of (shard id LE16, attempt LE32); in [0.75 base, 1.25 base).
Duration retry_backoff(uint16_t shard_id, uint32_t attempt);

// The pending events of one worker and the closing of batches. Pure state:
// the worker task feeds it chunks and instants.
class BatchCollector {
 public:
  BatchCollector(const BatchConfig& config, uint16_t shard_id, uint64_t producer_nonce,
                 std::shared_ptr<std::atomic<uint64_t>> sequence, Instant start);

  // Appends a chunk that arrived at `now`; true when the pending events have
  // reached the threshold (adaptive or max_size) or are due.
  bool add_chunk(Chunk chunk, Instant now);
  // Pending events exist and max_delay has passed since the first arrived.
  bool due(Instant now) const;
  bool empty() const noexcept { return pending_.empty(); }
  size_t pending() const noexcept { return pending_.size(); }
  // When the worker should next wake without input.
  Instant wake_at(Instant now) const;
  // Takes every pending event into a Batch and uses up its sequence range,
  // whether or not the delivery later succeeds.
  std::shared_ptr<const Batch> close();

  uint64_t next_sequence() const noexcept { return next_sequence_; }
  const AdaptiveBatcher& batcher() const noexcept { return batcher_; }

 private:
  // Event storage handed back by batches once the adapter and the worker
  // have both let go of them; the next batch fills the largest one instead
  // of growing a new vector. Shared with the batches' deleters, which may
  // run on any thread.
  struct SpareBuffers {
    std::mutex mu;
    std::vector<BufferedEvent> spare;  // empty (size 0), capacity kept
  };

  std::vector<BufferedEvent> fresh_buffer() const;

  BatchConfig config_;
  std::shared_ptr<SpareBuffers> spares_;
  std::chrono::nanoseconds max_delay_;
  std::vector<BufferedEvent> pending_;
  std::optional<Instant> batch_start_;
  AdaptiveBatcher batcher_;
  uint64_t next_sequence_ = 0;
  std::shared_ptr<std::atomic<uint64_t>> sequence_;
  uint64_t producer_nonce_;
  uint16_t shard_id_;
};

// How a batch delivery ended: delivered (possibly but for `refused` events
// the adapter refused as never deliverable), or failed as a whole. `error`
// is why events were lost (the last attempt's error, or its timeout); empty
// when none were.
struct Delivery {
  bool delivered = false;
  uint64_t refused = 0;
  std::optional<AdapterError> error;
};

// Hands one batch to the adapter: up to max_retries attempts whose failure is
// retryable (Transient, Backpressure, or no answer within the timeout), each
// followed by retry_backoff, then one last attempt. Delivered when an
// attempt succeeded, or failed with refused_events set (the rest of the
// batch went through); otherwise the batch is dropped.
rt::Task<Delivery> deliver_batch(std::shared_ptr<Adapter> adapter, std::shared_ptr<const Batch> batch,
                                 Duration attempt_timeout, uint32_t max_retries);

struct ShardDrainerParams {
  uint16_t shard_id = 0;
  std::shared_ptr<ShardManager> shards;
  rt::mpsc::Sender<Chunk> chunks;
  // Cancelled once producers are done (shutdown) or the bus is released.
  rt::CancellationToken stop;
  std::shared_ptr<BusCounters> stats;  // drainer_parks / drainer_wakeups
};

// Moves the shard's events into the chunk channel until `stop` is cancelled,
// then empties the shard in chunks of up to 10000 and ends after two
// consecutive empty passes. While events flow it looks at its ring every
// 1 ms; when a look finds the ring empty twice in a row it parks until a
// producer adds an event or the shard's wake_idle_drainer() is called, so an
// idle shard costs no wake-ups. Whoever cancels `stop` must then call
// ShardManager::wake_idle_drainers(). Ends early when the channel is closed (the chunk in hand is
// released) or the shard is gone.
rt::Task<void> run_shard_drainer(ShardDrainerParams p);

struct BatchWorkerParams {
  BatchConfig batch;
  Duration adapter_timeout;
  uint32_t max_retries = 0;
  uint16_t shard_id = 0;
  rt::mpsc::Receiver<Chunk> chunks;
  std::shared_ptr<Adapter> adapter;
  std::shared_ptr<ShardManager> shards;
  std::shared_ptr<std::atomic<uint64_t>> sequence;
  std::shared_ptr<BusCounters> stats;
  uint64_t producer_nonce = 1;
};

// Gathers chunks into batches and delivers them one at a time until the
// channel closes; the events still pending then go out as a last batch.
rt::Task<void> run_batch_worker(BatchWorkerParams p);

}  // namespace zor::bus
