// The adapter that stores nothing: every batch is accepted and discarded,
// every read is empty. For buses whose events only need to pass through
// (tests, benchmarks, producers whose consumers read elsewhere).
#pragma once

#include <atomic>

#include "bus/adapter.h"

namespace zor::bus {

class NoopAdapter final : public Adapter {
 public:
  rt::Task<AdapterResult> init() override;
  rt::Task<AdapterResult> on_batch(std::shared_ptr<const Batch> batch) override;
  rt::Task<AdapterResult> flush() override;
  rt::Task<AdapterResult> shutdown() override;
  rt::Task<Result<ShardPollResult, AdapterError>> poll_shard(uint16_t shard_id, std::optional<std::string> from_id,
                                                             uint64_t limit) override;
  std::string_view name() const override { return "noop"; }
  // False before init, true after it; shutdown does not clear it.
  rt::Task<bool> is_healthy() override;

 private:
  std::atomic<bool> initialized_{false};
};

}  // namespace zor::bus
