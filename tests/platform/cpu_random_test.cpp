#include <gtest/gtest.h>
#include <unistd.h>

#include <set>

#include "platform/cpu.h"
#include "platform/random.h"

namespace zor::platform {
namespace cpu_random_test {

TEST(Cpu, ProcessorCountWithinConfigured) {
  const size_t n = processor_count();
  EXPECT_GE(n, 1u);
  EXPECT_LE(static_cast<long>(n), sysconf(_SC_NPROCESSORS_CONF));
  const size_t shards = default_shard_count();
  EXPECT_GE(shards, 4 * n);
  EXPECT_LT(shards, 8 * n);
  EXPECT_EQ(shards & (shards - 1), 0u);
}

TEST(Random, ValuesVary) {
  std::set<uint64_t> seen;
  for (int i = 0; i < 16; ++i) seen.insert(random_u64());
  EXPECT_EQ(seen.size(), 16u);  // a repeat among 16 draws has odds near 2^-57
}

}  // namespace cpu_random_test
}  // namespace zor::platform
