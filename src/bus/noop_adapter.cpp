#include "bus/noop_adapter.h"

namespace zor::bus {

rt::Task<AdapterResult> NoopAdapter::init() {
  initialized_.store(true, std::memory_order_release);
  co_return AdapterResult{};
}

rt::Task<AdapterResult> NoopAdapter::on_batch(std::shared_ptr<const Batch> /*batch*/) { co_return AdapterResult{}; }

rt::Task<AdapterResult> NoopAdapter::flush() { co_return AdapterResult{}; }

rt::Task<AdapterResult> NoopAdapter::shutdown() { co_return AdapterResult{}; }

rt::Task<Result<ShardPollResult, AdapterError>> NoopAdapter::poll_shard(uint16_t /*shard_id*/,
                                                                        std::optional<std::string> /*from_id*/,
                                                                        uint64_t /*limit*/) {
  co_return ShardPollResult{};
}

rt::Task<bool> NoopAdapter::is_healthy() { co_return initialized_.load(std::memory_order_acquire); }

}  // namespace zor::bus
