#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <map>
#include <thread>

#include "base/hash.h"
#include "bus/event_bus.h"
#include "bus/ingest.h"

namespace zor::bus {
namespace ingest_test {

class InertAdapter : public Adapter {
 public:
  rt::Task<AdapterResult> init() override { co_return AdapterResult{}; }
  rt::Task<AdapterResult> on_batch(std::shared_ptr<const Batch>) override { co_return AdapterResult{}; }
  rt::Task<AdapterResult> flush() override { co_return AdapterResult{}; }
  rt::Task<AdapterResult> shutdown() override { co_return AdapterResult{}; }
  rt::Task<Result<ShardPollResult, AdapterError>> poll_shard(uint16_t, std::optional<std::string>,
                                                             uint64_t) override {
    co_return ShardPollResult{};
  }
  std::string_view name() const override { return "inert"; }
  rt::Task<bool> is_healthy() override { co_return true; }
};

// A bus without delivery tasks: what is ingested stays in the rings.
std::shared_ptr<EventBus> make_bus(uint16_t shards, BackpressureMode mode, bool scaling = false) {
  EventBusConfig c;
  c.num_shards = shards;
  c.ring_buffer_capacity = 1024;
  c.backpressure_mode = mode;
  std::shared_ptr<ShardManager> m;
  if (scaling) {
    m = *ShardManager::new_with_scaling(shards, 1024, mode, ScalingPolicy{});
  } else {
    c.scaling.reset();
    m = ShardManager::new_static(shards, 1024, mode);
  }
  return std::make_shared<EventBus>(c, std::make_shared<InertAdapter>(), m, 7);
}

void fill_shard0(EventBus& bus) {
  // With one shard everything routes to shard 0; the ring holds 1023.
  for (int i = 0; i < 1023; ++i) ASSERT_TRUE(bus.ingest_raw(RawEvent::from_string(std::to_string(i))).has_value());
}

TEST(IngestErrorTest, Texts) {
  using K = IngestError::Kind;
  EXPECT_EQ(IngestError{K::RingBufferFull}.display(), "backpressure: ring buffer full");
  EXPECT_EQ(IngestError{K::Sampled}.display(), "event dropped due to sampling");
  EXPECT_EQ(IngestError{K::NoRoutableShard}.display(), "event has no routable shard");
  EXPECT_EQ(IngestError{K::ShuttingDown}.display(), "event bus is shutting down");
  EXPECT_EQ(IngestError::serialization("bad").display(), "serialization error: bad");
}

TEST(IngestTest, RoutesByHashAndCounts) {
  auto bus = make_bus(4, BackpressureMode::drop_newest());
  auto ev = RawEvent::from_string("{\"k\":1}");
  const uint16_t expected = static_cast<uint16_t>(mul_high(ev.hash, 4));
  auto r = bus->ingest_raw(ev);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->shard_id, expected);
  EXPECT_GE(r->insertion_ts, 1u);
  auto empty = bus->ingest_raw(RawEvent::from_bytes(Bytes()));
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->shard_id, mul_high(xxh3_64(std::string_view()), 4));
  auto s = bus->stats();
  EXPECT_EQ(s.events_ingested, 2u);
  EXPECT_EQ(s.shard_events_ingested, 2u);
  EXPECT_EQ(s.events_dropped, 0u);
  EXPECT_EQ(bus->producers_in_flight(), 0u);
}

TEST(IngestTest, BackpressureModesOnAFullRing) {
  struct Case {
    BackpressureMode mode;
    std::optional<IngestError::Kind> error;
  };
  const Case cases[] = {
      {BackpressureMode::drop_newest(), IngestError::Kind::RingBufferFull},
      {BackpressureMode::fail_producer(), IngestError::Kind::RingBufferFull},
      {BackpressureMode::sample(1000), IngestError::Kind::Sampled},
      {BackpressureMode::drop_oldest(), std::nullopt},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::string(tc.mode.name()));
    auto bus = make_bus(1, tc.mode);
    fill_shard0(*bus);
    auto r = bus->ingest_raw(RawEvent::from_string("new"));
    auto s = bus->stats();
    EXPECT_EQ(s.shard_events_dropped, 1u);
    // Every loss is counted bus-wide, an eviction included.
    EXPECT_EQ(s.events_dropped, 1u);
    std::vector<BufferedEvent> out;
    bus->shard_manager()->table()->shards[0]->locked([&](RingBuffer& ring) { ring.pop_batch(out, 2000); });
    ASSERT_EQ(out.size(), 1023u);
    if (tc.error) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind, *tc.error);
      EXPECT_EQ(s.events_ingested, 1023u);
      EXPECT_EQ(out.front().payload.to_string(), "0");
    } else {
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(s.events_ingested, 1024u);
      EXPECT_EQ(out.front().payload.to_string(), "1");  // the oldest is gone
      EXPECT_EQ(out.back().payload.to_string(), "new");
      EXPECT_EQ(out.back().insertion_ts, r->insertion_ts);
      EXPECT_GT(out.back().insertion_ts, out[out.size() - 2].insertion_ts + 1);  // the refused try used one
    }
  }
}

TEST(IngestTest, BatchRoutesAndCounts) {
  auto bus = make_bus(4, BackpressureMode::drop_newest());
  EXPECT_EQ(bus->ingest_raw_batch({}), 0u);
  EXPECT_EQ(bus->stats().events_ingested, 0u);

  std::vector<RawEvent> batch;
  for (int i = 0; i < 100; ++i) batch.push_back(RawEvent::from_string("e" + std::to_string(i)));
  std::vector<uint16_t> expected_shard;
  for (const auto& e : batch) expected_shard.push_back(static_cast<uint16_t>(mul_high(e.hash, 4)));
  EXPECT_EQ(bus->ingest_raw_batch(batch), 100u);
  auto s = bus->stats();
  EXPECT_EQ(s.events_ingested, 100u);
  EXPECT_EQ(s.events_dropped, 0u);
  // Each shard holds its events in input order.
  auto table = bus->shard_manager()->table();
  for (uint16_t sh = 0; sh < 4; ++sh) {
    std::vector<BufferedEvent> out;
    table->shards[sh]->locked([&](RingBuffer& r) { r.pop_batch(out, 1000); });
    std::vector<std::string> want;
    for (size_t i = 0; i < batch.size(); ++i)
      if (expected_shard[i] == sh) want.push_back(batch[i].payload.to_string());
    std::vector<std::string> got;
    for (const auto& e : out) got.push_back(e.payload.to_string());
    EXPECT_EQ(got, want) << "shard " << sh;
  }
}

TEST(IngestTest, BatchIntoFullRingsCountsDrops) {
  auto bus = make_bus(1, BackpressureMode::drop_newest());
  fill_shard0(*bus);
  std::vector<RawEvent> batch;
  for (int i = 0; i < 10; ++i) batch.push_back(RawEvent::from_string("x"));
  EXPECT_EQ(bus->ingest_raw_batch(std::move(batch)), 0u);
  EXPECT_EQ(bus->stats().events_dropped, 10u);

  auto oldest = make_bus(1, BackpressureMode::drop_oldest());
  fill_shard0(*oldest);
  std::vector<RawEvent> more;
  for (int i = 0; i < 10; ++i) more.push_back(RawEvent::from_string("y"));
  EXPECT_EQ(oldest->ingest_raw_batch(std::move(more)), 10u);
  auto s = oldest->stats();
  EXPECT_EQ(s.events_dropped, 10u);  // ten evictions
  EXPECT_EQ(s.shard_events_dropped, 10u);
  EXPECT_EQ(s.events_ingested, 1033u);
}

TEST(IngestTest, ScalingBusRoutesThroughMapper) {
  auto bus = make_bus(4, BackpressureMode::drop_newest(), /*scaling=*/true);
  auto ev = RawEvent::from_string("abc");
  auto r = bus->ingest_raw(ev);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->shard_id, mul_high(ev.hash, 4));
  EXPECT_EQ(bus->ingest_raw_batch({RawEvent::from_string("a"), RawEvent::from_string("b")}), 2u);
  EXPECT_EQ(bus->stats().unroutable, 0u);
}

TEST(IngestTest, ValueIsWrittenAsCompactJson) {
  auto bus = make_bus(1, BackpressureMode::drop_newest());
  nlohmann::ordered_json v = {{"b", 1}, {"a", {1, 2}}};
  ASSERT_TRUE(bus->ingest_value(v).has_value());
  std::vector<BufferedEvent> out;
  bus->shard_manager()->table()->shards[0]->locked([&](RingBuffer& r) { r.pop_batch(out, 10); });
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].payload.to_string(), "{\"b\":1,\"a\":[1,2]}");

  nlohmann::ordered_json bad = std::string("\xff");
  auto r = bus->ingest_value(bad);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, IngestError::Kind::Serialization);
  EXPECT_EQ(r.error().display().rfind("serialization error: ", 0), 0u);
}

TEST(ProducerSlotTest, FixedPerThreadAndSharedCountersReturnToZero) {
  const size_t mine = current_producer_slot();
  EXPECT_EQ(current_producer_slot(), mine);
  EXPECT_LT(mine, 32u);
  // Find two thread ids that share a slot; the mix is a fixed function.
  std::map<size_t, std::vector<uint64_t>> by_slot;
  for (uint64_t id = 1; id < 200; ++id) by_slot[producer_slot_for(id)].push_back(id);
  EXPECT_EQ(by_slot.size(), 32u);  // all slots reachable

  auto bus = make_bus(2, BackpressureMode::drop_oldest());
  std::vector<std::thread> threads;
  for (int t = 0; t < 40; ++t)  // more threads than slots: some share
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) (void)bus->ingest_raw(RawEvent::from_string("t"));
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(bus->producers_in_flight(), 0u);
  EXPECT_EQ(bus->stats().events_ingested, 8000u);
}

// Producers on many threads, single and batch ingest mixed, overfill two
// rings: every event is counted exactly once, in the bus-wide counters and
// in the shards' own, and what the rings hold agrees with both.
TEST(IngestTest, ConcurrentProducersCountEveryEventOnce) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 400;  // 3200 events for 2 x 1023 places
  for (auto mode : {BackpressureMode::drop_newest(), BackpressureMode::drop_oldest()}) {
    SCOPED_TRACE(std::string(mode.name()));
    auto bus = make_bus(2, mode);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        std::vector<RawEvent> batch;
        for (int i = 0; i < kPerThread; ++i) {
          auto ev = RawEvent::from_string(std::to_string(t) + ":" + std::to_string(i));
          if (t % 2 == 0) {
            (void)bus->ingest_raw(std::move(ev));
            continue;
          }
          batch.push_back(std::move(ev));
          if (batch.size() == 50) (void)bus->ingest_raw_batch(std::exchange(batch, {}));
        }
      });
    for (auto& th : threads) th.join();

    uint64_t held = 0;
    for (const auto& shard : bus->shard_manager()->table()->shards)
      held += shard->locked([](RingBuffer& r) { return r.len(); });
    const auto s = bus->stats();
    const uint64_t total = kThreads * kPerThread;
    EXPECT_EQ(held, 2 * 1023u);
    EXPECT_EQ(s.events_ingested, s.shard_events_ingested);
    EXPECT_EQ(s.events_dropped, s.shard_events_dropped);
    if (mode == BackpressureMode::drop_newest()) {
      EXPECT_EQ(s.events_ingested, held);
      EXPECT_EQ(s.events_ingested + s.events_dropped, total);
    } else {
      EXPECT_EQ(s.events_ingested, total);
      EXPECT_EQ(s.events_dropped, total - held);  // evictions
    }
    EXPECT_EQ(bus->producers_in_flight(), 0u);
  }
}

}  // namespace ingest_test
}  // namespace zor::bus
