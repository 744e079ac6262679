// The Redis Streams adapter ("redis"): one stream per shard, "{prefix}:shard:{n}".
//
// Each batch becomes one MULTI/EXEC transaction with one XADD per event,
// fields "d" (the stored record) and "dedup_id" ("<nonce hex>:<shard>:<seq_start>:<i>"),
// so that consumers can drop what a retried batch wrote twice. Reads use
// XRANGE after the shard's position, asking for one entry more than wanted
// to learn whether more are waiting.
//
// Stored record, compact JSON in this member order:
//   {"r":<payload>,"t":<insertion_ts>,"s":<shard_id>}
// with the payload inserted verbatim when it is exactly one JSON value, and
//   {"b":"<standard base64 of the payload>","t":<insertion_ts>,"s":<shard_id>}
// for any other payload (raw ingest does not validate), which would otherwise
// make an unreadable record. The reader also accepts the positional form
// [<payload>,<insertion_ts>,<shard_id>] and objects with members in any order
// and unknown members; it refuses a repeated member.
//
// All operations share one multiplexed connection, opened by init(). Errors
// keep the client's text; batch failures are classified Transient or Fatal by
// the server's error code so that the batch worker retries only what may pass.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/swap_slot.h"
#include "bus/adapter.h"
#include "bus/config.h"
#include "redis/command.h"
#include "redis/connection.h"
#include "redis/connection_info.h"
#include "redis/error.h"

namespace zor::bus {

class RedisAdapter final : public Adapter {
 public:
  // Parses the URL; nothing is connected until init(). A URL the client
  // refuses is a Connection error with the client's message.
  static Result<std::shared_ptr<RedisAdapter>, AdapterError> create(const RedisConfig& config);

  rt::Task<AdapterResult> init() override;
  rt::Task<AdapterResult> on_batch(std::shared_ptr<const Batch> batch) override;
  rt::Task<AdapterResult> flush() override;
  rt::Task<AdapterResult> shutdown() override;
  rt::Task<Result<ShardPollResult, AdapterError>> poll_shard(uint16_t shard_id, std::optional<std::string> from_id,
                                                            uint64_t limit) override;
  std::string_view name() const override { return "redis"; }
  rt::Task<bool> is_healthy() override;

  // The shard's stream key, formatted once and then shared.
  std::shared_ptr<const std::string> stream_key(uint16_t shard_id);
  size_t cached_stream_keys() const;

  RedisAdapter(RedisConfig config, redis::ConnectionInfo info);

 private:
  RedisConfig config_;
  redis::ConnectionInfo info_;
  SwapSlot<redis::Connection> connection_;
  mutable std::shared_mutex keys_mu_;
  std::unordered_map<uint16_t, std::shared_ptr<const std::string>> stream_keys_;
  std::atomic<bool> initialized_{false};
};

Result<std::shared_ptr<Adapter>, AdapterError> make_redis_adapter(const RedisConfig& config);

// The stored record of one event (see above).
std::string redis_stored_record(const BufferedEvent& event);

// "<producer_nonce hex>:<shard_id>:<sequence_start>:<index>", e.g. "ff:2:1000:2".
std::string redis_dedup_id(const Batch& batch, size_t index);

// Appends one command per event of `batch`, in order:
//   XADD <key> [MAXLEN ~ <max_stream_len>] * d <stored record> dedup_id <dedup id>
// encoded straight into `out` (no per-event strings).
void append_redis_xadds(redis::CommandBuffer& out, const Batch& batch, std::string_view key,
                        std::optional<uint64_t> max_stream_len);

// Transient for I/O failures, a missing cluster connection and the server
// codes that announce a passing condition (LOADING, BUSY*, TRYAGAIN,
// MASTERDOWN, MOVED, ASK, READONLY, CLUSTERDOWN, NOREPLICAS); Fatal for
// everything else. The message is the client's display text.
AdapterError classify_redis_batch_error(const redis::RedisError& error);

}  // namespace zor::bus
