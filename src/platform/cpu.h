// Processor count as this process may use it.
#pragma once

#include <cstddef>

namespace zor::platform {

// Processors in this thread's affinity mask (what a scheduler may run us on,
// so containers and taskset limits count), at least 1. Read once and cached.
size_t processor_count() noexcept;

// Shard count for a ShardedMap on this machine (4 x processor_count(),
// rounded up to a power of two).
size_t default_shard_count() noexcept;

}  // namespace zor::platform
