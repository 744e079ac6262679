// The producer side of the event bus: why an event was not stored, and the
// push of one event into a ring under the bus's backpressure mode. The
// ingest operations themselves are members of EventBus (event_bus.h).
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"
#include "bus/config.h"
#include "bus/ring_buffer.h"

namespace zor::bus {

struct IngestError {
  enum class Kind : uint8_t { RingBufferFull, Sampled, NoRoutableShard, ShuttingDown, Serialization };
  Kind kind = Kind::RingBufferFull;
  std::string message;  // Serialization only: the JSON writer's message

  static IngestError serialization(std::string m) { return {Kind::Serialization, std::move(m)}; }

  // "backpressure: ring buffer full", "event dropped due to sampling",
  // "event has no routable shard", "event bus is shutting down",
  // "serialization error: {}".
  std::string display() const;
  friend bool operator==(const IngestError&, const IngestError&) = default;
};

struct IngestOk {
  uint16_t shard_id = 0;
  uint64_t insertion_ts = 0;
};

// Pushes one event into `ring` (whose shard lock the caller holds) under
// `mode`. Under DropOldest a full ring evicts its oldest event (the shard's
// events_dropped +1) and stores the incoming one; `evicted` is then
// incremented so the caller can account for the lost event bus-wide.
Result<uint64_t, IngestError> push_with_mode(RingBuffer& ring, BackpressureMode mode, RawEvent ev,
                                             uint64_t& evicted);

// The producer slot (0..31) of the calling thread: the low 5 bits of
// SipHash-1-3 (zero key) over the thread's 64-bit id, fixed on first use.
size_t current_producer_slot() noexcept;
// The same mix for a given thread id.
size_t producer_slot_for(uint64_t thread_id) noexcept;

}  // namespace zor::bus
