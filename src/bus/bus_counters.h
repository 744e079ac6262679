// The bus-wide counters, shared by reference between the EventBus, the
// producers' ingest calls and the batch workers.
#pragma once

#include <atomic>
#include <cstdint>

namespace zor::bus {

// a + b, stopping at 2^64 - 1.
constexpr uint64_t saturating_add(uint64_t a, uint64_t b) noexcept { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// One counter alone on its 128-byte block, so threads bumping neighbouring
// counters never share a cache line.
struct alignas(128) PaddedCounter {
  std::atomic<uint64_t> value{0};

  uint64_t load() const noexcept { return value.load(std::memory_order_relaxed); }
  void add(uint64_t n) noexcept {
    if (n != 0) value.fetch_add(n, std::memory_order_relaxed);
  }
};

struct BusCounters {
  PaddedCounter events_ingested;     // events stored in a ring
  PaddedCounter events_dropped;      // events refused, unroutable, evicted or left behind
  PaddedCounter batches_dispatched;  // batches the adapter accepted
  PaddedCounter events_dispatched;   // events of those batches
  // Events that were stored (counted in events_ingested) and then evicted
  // under DropOldest. With events_dispatched they are what flush waits for:
  // refusals count in events_dropped but were never ingested, so they must
  // not let the barrier open early.
  PaddedCounter events_evicted;
  // Events of batches that failed for good, and events an adapter refused
  // as never deliverable from a batch otherwise delivered (all also in
  // events_dropped): with events_dispatched and events_evicted they are
  // what flush waits for.
  PaddedCounter events_failed;
  // Times a shard drainer parked on an empty ring, and times it was woken
  // (by a producer or by the stop); an idle bus adds to neither.
  PaddedCounter drainer_parks;
  PaddedCounter drainer_wakeups;
};

}  // namespace zor::bus
