// flush against a real Redis that goes away: a flush may succeed only when
// every event ingested before it was delivered or counted as dropped.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "bus/event_bus.h"
#include "rt/runtime.h"
#include "support/redis_server.h"
#include "support/wait.h"

namespace zor::bus {
namespace {

using ::zor::testing::wait_until;

class RedisFlushTest : public ::testing::Test {
 protected:
  EventBusConfig config() {
    EventBusConfig c;
    c.num_shards = 2;
    c.ring_buffer_capacity = 1024;
    c.adapter = AdapterConfig::redis(RedisConfig{.url = server_.url()});
    c.adapter_timeout = Duration::from_millis(500);
    // Retries with backoffs of at least 100 ms each keep a failed batch
    // pending far longer than flush's settle wait (max_delay x 2 shards).
    c.max_retries = 5;
    c.batch.adaptive = false;
    c.batch.min_size = 1;
    c.batch.max_size = 100;
    c.batch.max_delay = Duration::from_millis(10);
    return c;
  }

  AdapterResult flush(const std::shared_ptr<EventBus>& bus) { return runtime_->block_on(bus->flush()); }
  void ingest(EventBus& bus, int n, const std::string& tag) {
    for (int i = 0; i < n; ++i)
      ASSERT_TRUE(bus.ingest_raw(RawEvent::from_string("{\"" + tag + "\":" + std::to_string(i) + "}")).has_value());
  }

  zor::testing::RedisServer server_;
  std::shared_ptr<rt::Runtime> runtime_ = rt::Runtime::create({.worker_threads = 2});
};

TEST_F(RedisFlushTest, FlushFailsWhileEventsAreUndeliveredAndSucceedsOnceTheyAreSettled) {
  auto created = runtime_->block_on(EventBus::create(config()));
  ASSERT_TRUE(created.has_value()) << created.error().display();
  auto bus = *created;
  ingest(*bus, 20, "up");
  ASSERT_TRUE(flush(bus).has_value());
  EXPECT_EQ(bus->stats().events_dispatched, 20u);

  server_.stop();
  ingest(*bus, 30, "down");
  auto down = flush(bus);
  ASSERT_FALSE(down.has_value());
  EXPECT_EQ(down.error().kind, AdapterError::Kind::Transient);
  EXPECT_EQ(down.error().display(), "transient error: flush timed out with 30 events neither delivered nor dropped");

  // Back up: the workers' retries deliver (or give up and count the drop),
  // and a flush succeeds again.
  server_.restart();
  ASSERT_TRUE(wait_until([&] { return flush(bus).has_value(); }));
  const auto s = bus->stats();
  EXPECT_EQ(s.events_dispatched + s.events_dropped, s.events_ingested);
  EXPECT_TRUE(runtime_->block_on(EventBus::shutdown(std::move(bus))).has_value());
}

// Without retries a batch that Redis refuses fails for good at once: its
// events are lost, and a flush may succeed only because they are counted.
TEST_F(RedisFlushTest, EventsOfAFailedBatchAreCountedAsDropped) {
  auto c = config();
  c.max_retries = 0;
  auto created = runtime_->block_on(EventBus::create(c));
  ASSERT_TRUE(created.has_value()) << created.error().display();
  auto bus = *created;
  server_.stop();
  ingest(*bus, 30, "lost");
  ASSERT_TRUE(flush(bus).has_value());
  const auto s = bus->stats();
  EXPECT_EQ(s.events_dispatched, 0u);
  EXPECT_EQ(s.events_dropped, 30u);
  EXPECT_EQ(s.events_ingested, 30u);
  (void)runtime_->block_on(EventBus::shutdown(std::move(bus)));
}

}  // namespace
}  // namespace zor::bus
