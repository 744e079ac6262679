// The bus-wide counters, shared by reference between the EventBus, the
// producers' ingest calls and the batch workers.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "base/saturating.h"
#include "bus/delivery_losses.h"

namespace zor::bus {

// One counter alone on its 128-byte block, so threads bumping neighbouring
// counters never share a cache line.
struct alignas(128) PaddedCounter {
  std::atomic<uint64_t> value{0};

  uint64_t load() const noexcept { return value.load(std::memory_order_relaxed); }
  void add(uint64_t n) noexcept {
    if (n != 0) value.fetch_add(n, std::memory_order_relaxed);
  }
};

// A counter split into one padded stripe per producer slot, for counts
// that every ingest bumps: producers on different slots never write the same
// cache line. load() sums the stripes, each read on its own, so it is exact
// once the writers are quiet and never runs ahead of what was added.
template <size_t Stripes>
struct StripedCounter {
  static_assert((Stripes & (Stripes - 1)) == 0, "stripe count must be a power of two");
  std::array<PaddedCounter, Stripes> stripes;

  uint64_t load() const noexcept {
    uint64_t sum = 0;
    for (const auto& s : stripes) sum += s.load();
    return sum;
  }
  // Adds on the stripe of `slot` (any number; reduced to the stripe count).
  void add_at(size_t slot, uint64_t n) noexcept { stripes[slot & (Stripes - 1)].add(n); }
  void add(uint64_t n) noexcept { add_at(0, n); }
};

// The number of producer slots, and so of stripes of the ingest counters.
inline constexpr size_t kProducerSlotCount = 32;

struct BusCounters {
  StripedCounter<kProducerSlotCount> events_ingested;  // events stored in a ring
  StripedCounter<kProducerSlotCount> events_dropped;  // events refused, unroutable, evicted or left behind
  PaddedCounter batches_dispatched;                    // batches the adapter accepted
  PaddedCounter events_dispatched;                     // events of those batches
  // Events that were stored (counted in events_ingested) and then evicted
  // under DropOldest. With events_dispatched they are what flush waits for:
  // refusals count in events_dropped but were never ingested, so they must
  // not let the barrier open early.
  StripedCounter<kProducerSlotCount> events_evicted;
  // Events of batches that failed for good, and events an adapter refused
  // as never deliverable from a batch otherwise delivered (all also in
  // events_dropped): with events_dispatched and events_evicted they are
  // what flush waits for.
  PaddedCounter events_failed;
  // The same losses with the adapter's error, for flush to report.
  DeliveryLosses losses;
  // Times a shard drainer parked on an empty ring, and times it was woken
  // (by a producer or by the stop); an idle bus adds to neither.
  PaddedCounter drainer_parks;
  PaddedCounter drainer_wakeups;
};

}  // namespace zor::bus
