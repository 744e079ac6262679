#include "platform/cpu.h"

#include <sched.h>
#include <unistd.h>

#include <cerrno>

#include "base/sharded_map.h"

namespace zor::platform {

namespace {

size_t read_processor_count() noexcept {
  // Start at the common mask size and grow if the kernel's is larger.
  for (int cpus = CPU_SETSIZE; cpus <= (1 << 20); cpus *= 2) {
    cpu_set_t* set = CPU_ALLOC(cpus);
    if (set == nullptr) break;
    const size_t bytes = CPU_ALLOC_SIZE(cpus);
    CPU_ZERO_S(bytes, set);
    const int rc = sched_getaffinity(0, bytes, set);
    const int count = rc == 0 ? CPU_COUNT_S(bytes, set) : 0;
    CPU_FREE(set);
    if (rc == 0) return count > 0 ? static_cast<size_t>(count) : 1;
    if (errno != EINVAL) break;  // EINVAL: mask too small for the kernel's
  }
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<size_t>(online) : 1;
}

}  // namespace

size_t processor_count() noexcept {
  static const size_t count = read_processor_count();
  return count;
}

size_t default_shard_count() noexcept {
  static const size_t count = ShardedMap<int, int>::shards_for(processor_count());
  return count;
}

}  // namespace zor::platform
