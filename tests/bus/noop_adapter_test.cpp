#include "bus/noop_adapter.h"

#include <gtest/gtest.h>

#include "rt/runtime.h"

namespace zor::bus {
namespace noop_adapter_test {

TEST(NoopAdapter, AcceptsEverythingAndStoresNothing) {
  auto runtime = rt::Runtime::create({.worker_threads = 1});
  auto adapter = std::make_shared<NoopAdapter>();
  EXPECT_EQ(adapter->name(), "noop");
  EXPECT_FALSE(runtime->block_on(adapter->is_healthy()));

  EXPECT_TRUE(runtime->block_on(adapter->init()).has_value());
  EXPECT_TRUE(runtime->block_on(adapter->is_healthy()));
  EXPECT_TRUE(runtime->block_on(adapter->init()).has_value());  // again: still fine

  auto batch = std::make_shared<Batch>();
  batch->events.push_back(BufferedEvent{Bytes::copy_from(std::string_view("{}")), 1, 7});
  batch->shard_id = 7;
  EXPECT_TRUE(runtime->block_on(adapter->on_batch(batch)).has_value());
  EXPECT_TRUE(runtime->block_on(adapter->flush()).has_value());

  struct Read {
    uint16_t shard;
    std::optional<std::string> from;
    uint64_t limit;
  } reads[] = {{7, std::nullopt, 10}, {7, "1-0", 0}, {65535, "anything", UINT64_MAX}};
  for (const auto& r : reads) {
    auto res = runtime->block_on(adapter->poll_shard(r.shard, r.from, r.limit));
    ASSERT_TRUE(res.has_value());
    EXPECT_TRUE(res->events.empty());
    EXPECT_FALSE(res->next_id);
    EXPECT_FALSE(res->has_more);
    EXPECT_EQ(res->skipped, 0u);
  }

  EXPECT_TRUE(runtime->block_on(adapter->shutdown()).has_value());
  EXPECT_TRUE(runtime->block_on(adapter->is_healthy()));  // shutdown does not clear it
}

}  // namespace noop_adapter_test
}  // namespace zor::bus
