// zor_flush against a real Redis that goes away: it returns 0 only when
// every event ingested before it was delivered, ZOR_ERR_EVENTS_LOST when the
// adapter lost some since the last flush that said so.
#include <gtest/gtest.h>

#include <string>

#include "support/redis_server.h"
#include "zor/zor.h"

namespace bus_flush_test {

TEST(BusFlush, ReportsEventsTheAdapterLostOnce) {
  zor::testing::RedisServer redis;
  const std::string config = R"({"num_shards":2,"redis":{"url":")" + redis.url() + R"("}})";
  BusHandle* bus = zor_init(config.c_str());
  ASSERT_NE(bus, nullptr);
  const auto ingest = [&](int n) {
    for (int i = 0; i < n; ++i) {
      const std::string e = "{\"n\":" + std::to_string(i) + "}";
      ASSERT_EQ(zor_ingest_raw(bus, reinterpret_cast<const uint8_t*>(e.data()), static_cast<int64_t>(e.size())), 0);
    }
  };
  ingest(10);
  EXPECT_EQ(zor_flush(bus), ZOR_OK);

  redis.stop();
  ingest(50);
  EXPECT_EQ(zor_flush(bus), ZOR_ERR_EVENTS_LOST);
  ZorStats stats{};
  ASSERT_EQ(zor_stats_ex(bus, &stats), 0);
  EXPECT_EQ(stats.events_ingested, 60u);
  EXPECT_EQ(stats.events_dropped, 50u);
  EXPECT_EQ(zor_flush(bus), ZOR_OK);  // nothing lost since
  EXPECT_EQ(zor_shutdown(bus), 0);
}

}  // namespace bus_flush_test
