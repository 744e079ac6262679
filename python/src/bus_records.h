// The record classes the event bus hands to Python: IngestResult,
// StoredEvent, PollResponse (with its iterator EventIterator) and Stats.
// Every record owns copies of its data and holds no reference to the bus,
// so it stays valid after the bus is shut down.
#pragma once

#include "errors.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "bus/adapter.h"

namespace zor::py {

struct IngestResultRecord {
  uint16_t shard_id = 0;
  uint64_t timestamp = 0;
};

struct StoredEventRecord {
  std::string id;
  std::string raw;  // the payload when it is valid UTF-8, else empty
  uint64_t insertion_ts = 0;
  uint16_t shard_id = 0;
};

struct PollResponseRecord {
  std::vector<StoredEventRecord> events;  // in the bus's order
  std::optional<std::string> next_id;
  bool has_more = false;
};

struct StatsRecord {
  uint64_t events_ingested = 0;
  uint64_t events_dropped = 0;
  uint64_t batches_dispatched = 0;
};

// A polled event: the id is moved over; the payload becomes `raw` when it is
// valid UTF-8 and the empty text otherwise; every other field is dropped.
StoredEventRecord stored_event_from(bus::StoredEvent&& event);

PyResult<Ref> new_ingest_result(IngestResultRecord r);
PyResult<Ref> new_poll_response(PollResponseRecord r);
PyResult<Ref> new_stats(StatsRecord r);
// A StoredEvent object of its own (the mesh node's polls hand out lists).
PyResult<Ref> new_stored_event_object(const StoredEventRecord& r);

}  // namespace zor::py
