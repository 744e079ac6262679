// EventBus: shards with bounded rings fed by producers on their own threads,
// two background tasks per shard that deliver batches to one storage
// adapter, a consumer poll that reads the adapter back, and a flush barrier
// and a one-time shutdown with bounded waits.
//
// Shared with the per-shard tasks by reference count: the shard manager, the
// adapter and the counters. The tasks live in the bus's task scope and stop
// through its token; they never hold the bus itself, so releasing the last
// reference to the bus runs its release (see ~EventBus) even while they are
// still draining.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/swap_slot.h"
#include "bus/adapter.h"
#include "bus/bus_counters.h"
#include "bus/config.h"
#include "bus/ingest.h"
#include "bus/poll.h"
#include "bus/shard_manager.h"
#include "rt/task.h"

namespace zor::rt {
class TaskScope;
}

namespace zor::bus {

// A snapshot of the counters; each value is read on its own.
struct BusStats {
  uint64_t events_ingested = 0;
  uint64_t events_dropped = 0;
  uint64_t batches_dispatched = 0;
  uint64_t events_dispatched = 0;
  // Sums of the per-shard counters over the current shard table.
  uint64_t shard_events_ingested = 0;
  uint64_t shard_events_dropped = 0;
  uint64_t shard_batches_dispatched = 0;
  uint64_t unroutable = 0;
};

class EventBus : public std::enable_shared_from_this<EventBus> {
 public:
  static constexpr size_t kProducerSlots = kProducerSlotCount;

  // Builds the adapter, validates the configuration, initialises the adapter
  // under adapter_timeout, builds the shards, settles the producer nonce and
  // only then starts the two tasks of every shard on the calling coroutine's
  // executor. Every fallible step runs before the first task starts, so a
  // failed construction leaves nothing running.
  static rt::Task<Result<std::shared_ptr<EventBus>, AdapterError>> create(EventBusConfig config);
  // The same with an adapter that is already built (not yet initialised); the
  // configuration's adapter setting is then not used.
  static rt::Task<Result<std::shared_ptr<EventBus>, AdapterError>> create_with_adapter(
      EventBusConfig config, std::shared_ptr<Adapter> adapter);

  // Assembles a bus from parts that are already built and initialised, with
  // no delivery tasks. create() is the way to a working bus; this exists for
  // create() itself and for tests of the producer side.
  EventBus(EventBusConfig config, std::shared_ptr<Adapter> adapter, std::shared_ptr<ShardManager> shards,
           uint64_t producer_nonce);
  EventBus(const EventBus&) = delete;
  EventBus& operator=(const EventBus&) = delete;
  // Release: refuses further ingest and stops the drainers, which do their
  // final drain while the workers deliver it (a task of the runtime then owns
  // the scope and waits for them); unless a shutdown completed, counts what
  // the rings still hold (for every shard whose lock is free at once) as
  // dropped. Never blocks.
  ~EventBus();

  // ---- ingest: synchronous, on the caller's thread, never waits for the adapter
  Result<IngestOk, IngestError> ingest_raw(RawEvent ev);
  // Writes the value as compact JSON text and ingests it.
  Result<IngestOk, IngestError> ingest_value(const nlohmann::ordered_json& value);
  // Returns how many events were stored; refused ones are only counted.
  uint64_t ingest_raw_batch(std::vector<RawEvent> events);

  // ---- consumer poll over the current ConsumerView snapshot
  rt::Task<Result<PollResponse, ConsumerError>> poll(PollRequest request);

  // ---- flush barrier and shutdown
  // Waits until everything ingested before it was delivered or dropped, then
  // flushes the adapter. Succeeds only when no event was lost by the adapter
  // since the previous flush that reported losses (see DeliveryLosses);
  // otherwise fails Fatal with lost_events set and a text naming the count
  // and the adapter's last error. Events still unsettled when its wait runs
  // out fail it as Transient "flush timed out with ..." (reported later).
  rt::Task<AdapterResult> flush();
  rt::Task<AdapterResult> shutdown_via_ref();
  // Shuts the bus down and lets go of this reference, whatever the outcome.
  static rt::Task<AdapterResult> shutdown(std::shared_ptr<EventBus> bus);
  bool is_shutdown_completed() const noexcept { return shutdown_completed_.load(std::memory_order_acquire); }

  // ---- observation
  uint16_t num_shards() const noexcept { return shards_->num_shards(); }
  BusStats stats() const;
  uint64_t producer_nonce() const noexcept { return producer_nonce_; }
  const std::shared_ptr<ShardManager>& shard_manager() const noexcept { return shards_; }
  const std::shared_ptr<Adapter>& adapter() const noexcept { return adapter_; }
  const EventBusConfig& config() const noexcept { return config_; }
  std::shared_ptr<const ConsumerView> consumer_view() const { return consumer_view_.load(); }
  // Ingest calls in flight, summed over the producer slots.
  uint64_t producers_in_flight() const noexcept;
  // Shards that still have delivery tasks registered (0 after shutdown).
  size_t registered_workers() const;
  bool is_shutting_down() const noexcept { return shutting_down_.load(std::memory_order_acquire); }
  // Times the shard drainers parked on an empty ring and were woken again.
  uint64_t drainer_parks() const noexcept { return stats_->drainer_parks.load(); }
  uint64_t drainer_wakeups() const noexcept { return stats_->drainer_wakeups.load(); }

 private:
  struct SlotGuard;
  static rt::Task<AdapterResult> flush_impl(std::shared_ptr<EventBus> self);
  static rt::Task<AdapterResult> shutdown_impl(std::shared_ptr<EventBus> self);
  // Starts both tasks of every shard on `ex`. Cannot fail.
  void start_tasks(const boost::asio::any_io_executor& ex);

  std::array<PaddedCounter, kProducerSlots> producer_slots_;
  EventBusConfig config_;
  std::shared_ptr<Adapter> adapter_;
  std::shared_ptr<ShardManager> shards_;
  SwapSlot<ConsumerView> consumer_view_;
  // Set by the shutdown claim and by the release; ingest refuses once set.
  std::atomic<bool> shutting_down_{false};
  std::shared_ptr<BusCounters> stats_;
  uint64_t producer_nonce_;
  // The drainer and the worker of every shard. Its token is the drainers'
  // stop; the workers end when their drainer's channel closes. Empty for a
  // bus assembled without tasks.
  std::unique_ptr<rt::TaskScope> tasks_;
  std::atomic<bool> shutdown_completed_{false};
};

}  // namespace zor::bus
