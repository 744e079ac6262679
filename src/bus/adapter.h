// The storage adapter interface of the event bus and the values that cross
// it. One bus stores through exactly one adapter: "noop", "redis" or "zor"
// (the point-to-point link). Adapters never retry on their own; the batch
// worker does.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "rt/task.h"

namespace zor::bus {

// Variants in this order; display() gives the exact texts hosts see.
struct AdapterError {
  enum class Kind { Transient, Fatal, Backpressure, Connection, ShutDown, Serialization };
  Kind kind = Kind::Fatal;
  std::string message;  // empty for Backpressure and ShutDown
  // on_batch only, not retryable errors only: when non-zero, every event of
  // the batch was delivered except this many, which the adapter refused as
  // never deliverable. The bus then counts the rest as dispatched and these
  // as dropped; 0 means the batch failed as a whole.
  uint64_t refused_events = 0;
  // EventBus::flush only: when non-zero, the flush failed because this many
  // events ingested since the previous flush's report were lost by the
  // adapter (they are counted as dropped); the message names the count and
  // the adapter's last error.
  uint64_t lost_events = 0;

  static AdapterError transient(std::string m) { return {Kind::Transient, std::move(m)}; }
  static AdapterError fatal(std::string m) { return {Kind::Fatal, std::move(m)}; }
  static AdapterError backpressure() { return {Kind::Backpressure, {}}; }
  static AdapterError connection(std::string m) { return {Kind::Connection, std::move(m)}; }
  static AdapterError shut_down() { return {Kind::ShutDown, {}}; }
  static AdapterError serialization(std::string m) { return {Kind::Serialization, std::move(m)}; }
  // A batch delivered but for `refused` events (see refused_events).
  static AdapterError partly_refused(std::string m, uint64_t refused) {
    return {Kind::Serialization, std::move(m), refused};
  }

  // Transient and Backpressure are the two variants a batch delivery retries.
  bool retryable() const { return kind == Kind::Transient || kind == Kind::Backpressure; }

  // "transient error: {}", "fatal error: {}", "backend backpressure",
  // "connection error: {}", "adapter is shut down", "serialization error: {}".
  std::string display() const;
};

// An event inside the bus: shared payload, insertion timestamp (nanoseconds
// since its ring buffer's epoch) and the shard that holds it.
struct BufferedEvent {
  Bytes payload;
  uint64_t insertion_ts = 0;
  uint16_t shard_id = 0;
};

// One delivery of one shard. (producer_nonce, shard_id, sequence_start,
// index) names each dispatched event exactly once; a retry hands the adapter
// the same Batch again. producer_nonce is never 0.
struct Batch {
  std::vector<BufferedEvent> events;
  uint64_t sequence_start = 0;
  uint64_t producer_nonce = 1;
  uint16_t shard_id = 0;
};

// One event as an adapter reads it back.
struct StoredEvent {
  std::string id;  // the adapter's position of the event in its shard
  uint16_t shard_id = 0;
  uint64_t insertion_ts = 0;
  Bytes raw;
  std::optional<std::string> dedup_id;
};

struct ShardPollResult {
  std::vector<StoredEvent> events;     // after from_id, in shard order, at most limit
  std::optional<std::string> next_id;  // id of the last entry consumed, absent if none
  bool has_more = false;
  // Entries this read consumed that could not be turned into events (a
  // malformed stored record). They are counted so that they are never lost
  // silently, and next_id still moves past them.
  uint64_t skipped = 0;
};

using AdapterResult = Result<void, AdapterError>;

class Adapter {
 public:
  virtual ~Adapter() = default;

  // Called once, before the adapter is shared. Idempotent.
  virtual rt::Task<AdapterResult> init() = 0;
  // At most one batch per shard in flight; shards arrive concurrently.
  virtual rt::Task<AdapterResult> on_batch(std::shared_ptr<const Batch> batch) = 0;
  virtual rt::Task<AdapterResult> flush() = 0;
  virtual rt::Task<AdapterResult> shutdown() = 0;
  virtual rt::Task<Result<ShardPollResult, AdapterError>> poll_shard(uint16_t shard_id,
                                                                     std::optional<std::string> from_id,
                                                                     uint64_t limit) = 0;
  virtual std::string_view name() const = 0;
  virtual rt::Task<bool> is_healthy() = 0;
};

}  // namespace zor::bus
