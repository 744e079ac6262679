#include "mesh/instance_registry.h"

#include <atomic>

#include "base/sharded_map.h"
#include "platform/cpu.h"

namespace zor::mesh {
namespace {

std::atomic<uint64_t> g_next_instance{1};

ShardedMap<uint64_t, std::shared_ptr<RpcServerState>>& registry() {
    static ShardedMap<uint64_t, std::shared_ptr<RpcServerState>> map(platform::default_shard_count());
    return map;
}

}  // namespace

uint64_t next_instance_number() { return g_next_instance.fetch_add(1, std::memory_order_relaxed); }

void instance_registry_insert(uint64_t instance, std::shared_ptr<RpcServerState> state) {
    registry().insert(instance, std::move(state));
}

std::shared_ptr<RpcServerState> instance_registry_get(uint64_t instance) {
    return registry().get(instance).value_or(nullptr);
}

std::shared_ptr<RpcServerState> instance_registry_remove(uint64_t instance) {
    return registry().remove(instance).value_or(nullptr);
}

}  // namespace zor::mesh
