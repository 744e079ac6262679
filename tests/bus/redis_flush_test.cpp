// flush against a real Redis that goes away: a flush may succeed only when
// every event ingested before it was delivered; events dropped after a
// failed delivery fail the flush that covers them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "bus/event_bus.h"
#include "rt/runtime.h"
#include "support/redis_server.h"
#include "support/wait.h"

namespace zor::bus {
namespace redis_flush_test {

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
// events are lost and counted as dropped, and the flush that covers them
// says so with their count and Redis's error; it reports them once.
TEST_F(RedisFlushTest, AFlushNamesTheEventsLostSinceTheLastFlushAndTheAdaptersError) {
  auto c = config();
  c.max_retries = 0;
  auto created = runtime_->block_on(EventBus::create(c));
  ASSERT_TRUE(created.has_value()) << created.error().display();
  auto bus = *created;
  ingest(*bus, 20, "up");
  ASSERT_TRUE(flush(bus).has_value());  // all delivered

  server_.stop();
  ingest(*bus, 50, "lost");
  auto lost = flush(bus);
  ASSERT_FALSE(lost.has_value());
  EXPECT_EQ(lost.error().kind, AdapterError::Kind::Fatal);
  EXPECT_EQ(lost.error().lost_events, 50u);
  EXPECT_EQ(lost.error().display(),
            "fatal error: 50 events lost since the last flush (dropped after failed delivery); last adapter error: "
            "transient error: Connection refused (os error 111)");
  auto s = bus->stats();
  EXPECT_EQ(s.events_dispatched, 20u);
  EXPECT_EQ(s.events_dropped, 50u);
  EXPECT_EQ(s.events_ingested, 70u);

  // Reported once: nothing new was lost since.
  EXPECT_TRUE(flush(bus).has_value());

  // One more lost event, then Redis back: the next flush reports the one,
  // and once everything is delivered again a flush succeeds.
  ingest(*bus, 1, "lost-too");
  lost = flush(bus);
  ASSERT_FALSE(lost.has_value());
  EXPECT_EQ(lost.error().lost_events, 1u);
  EXPECT_THAT(lost.error().display(), ::testing::StartsWith("fatal error: 1 event lost since the last flush"));
  server_.restart();
  ASSERT_TRUE(wait_until([&] {
    ingest(*bus, 1, "back");
    return flush(bus).has_value() && bus->stats().events_dispatched > 20;
  }));
  s = bus->stats();
  EXPECT_EQ(s.events_dispatched + s.events_dropped, s.events_ingested);
  (void)runtime_->block_on(EventBus::shutdown(std::move(bus)));
}

}  // namespace redis_flush_test
}  // namespace zor::bus
