#include "bus/event_bus.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "bus/fake_adapter.h"
#include "bus/producer_nonce.h"
#include "rt/runtime.h"
#include "rt/time.h"
#include "support/temp_dir.h"

namespace zor::bus {
namespace event_bus_test {

using testing::FakeAdapter;
using testing::wait_until;
using Mode = FakeAdapter::Mode;
namespace fs = std::filesystem;

using BusResult = Result<std::shared_ptr<EventBus>, AdapterError>;

EventBusConfig small_config(uint16_t shards = 2) {
  EventBusConfig c;
  c.num_shards = shards;
  c.ring_buffer_capacity = 1024;
  c.scaling = ScalingPolicy::with_max_shards(shards);
  c.adapter_timeout = Duration::from_millis(200);  // bounds the hanging-adapter cases
  // Every chunk closes a batch at once, and flush's settle wait (max_delay x
  // shards, at most 2 s) is long enough that its barrier never depends on
  // scheduling.
  c.batch.adaptive = false;
  c.batch.min_size = 1;
  c.batch.max_size = 1;
  c.batch.max_delay = Duration::from_millis(500);
  return c;
}

class EventBusTest : public ::testing::Test {
 protected:
  std::shared_ptr<rt::Runtime> runtime = rt::Runtime::create(rt::RuntimeOptions{2});
  std::shared_ptr<FakeAdapter> adapter = std::make_shared<FakeAdapter>();

  BusResult create(EventBusConfig c) { return runtime->block_on(EventBus::create_with_adapter(std::move(c), adapter)); }
  std::shared_ptr<EventBus> create_ok(EventBusConfig c = small_config()) {
    auto r = create(std::move(c));
    EXPECT_TRUE(r.has_value()) << r.error().display();
    return r ? *r : nullptr;
  }
  AdapterResult flush(const std::shared_ptr<EventBus>& bus) { return runtime->block_on(bus->flush()); }
  AdapterResult shutdown(const std::shared_ptr<EventBus>& bus) { return runtime->block_on(bus->shutdown_via_ref()); }
  // Nothing but the test holds the adapter: no task of a bus is alive.
  bool no_task_holds_adapter() {
    return wait_until([&] { return adapter.use_count() == 1; });
  }
};

class TempDir : public zor::testing::TempDir {
 public:
  TempDir() : zor::testing::TempDir("zor-bus") {}
};

TEST_F(EventBusTest, ConstructsTwoTasksPerShardAndDelivers) {
  auto bus = create_ok(small_config(4));
  EXPECT_EQ(bus->num_shards(), 4);
  EXPECT_EQ(bus->registered_workers(), 4u);
  EXPECT_EQ(adapter->init_calls.load(), 1);
  EXPECT_EQ(bus->consumer_view()->shard_ids, (std::vector<uint16_t>{0, 1, 2, 3}));
  EXPECT_EQ(bus->producer_nonce(), process_nonce());
  for (int i = 0; i < 500; ++i) ASSERT_TRUE(bus->ingest_raw(RawEvent::from_string(std::to_string(i))).has_value());
  ASSERT_TRUE(flush(bus).has_value());
  // The barrier: everything ingested before flush has reached the adapter.
  EXPECT_EQ(adapter->accepted_events.load(), 500u);
  auto s = bus->stats();
  EXPECT_EQ(s.events_dispatched, 500u);
  EXPECT_EQ(s.batches_dispatched, s.shard_batches_dispatched);
  EXPECT_EQ(adapter->flush_calls.load(), 1);
  // Per shard, events reach the adapter in push order with consecutive ranges.
  std::map<uint16_t, uint64_t> next_seq;
  for (const auto& b : adapter->accepted()) {
    EXPECT_EQ(b->sequence_start, next_seq[b->shard_id]);
    next_seq[b->shard_id] += b->events.size();
    for (size_t i = 1; i < b->events.size(); ++i) EXPECT_LT(b->events[i - 1].insertion_ts, b->events[i].insertion_ts);
  }
  ASSERT_TRUE(shutdown(bus).has_value());
}

TEST_F(EventBusTest, PollGoesThroughTheAdapter) {
  auto bus = create_ok();
  PollRequest req;
  req.limit = 10;
  auto r = runtime->block_on(bus->poll(req));
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->events.empty());
  EXPECT_FALSE(r->has_more);
  EXPECT_FALSE(r->next_id.has_value());
  ASSERT_TRUE(shutdown(bus).has_value());
}

TEST_F(EventBusTest, ConstructionFailures) {
  {
    auto c = small_config();
    c.ring_buffer_capacity = 512;
    auto r = create(c);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), "fatal error: invalid configuration: ring_buffer_capacity must be >= 1024");
    EXPECT_EQ(adapter->init_calls.load(), 0);
  }
  {
    adapter->init_script = {Mode::Fail, AdapterError::connection("refused")};
    auto r = create(small_config());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), "connection error: refused");
  }
  {
    adapter->init_script = {Mode::Hang, {}};
    auto r = create(small_config());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), "fatal error: adapter init timed out");
  }
  EXPECT_EQ(adapter->shutdown_calls.load(), 0);
  EXPECT_TRUE(no_task_holds_adapter());
}

TEST_F(EventBusTest, AdapterIsBuiltBeforeTheConfigurationIsChecked) {
  auto c = small_config();
  c.num_shards = 0;
  LinkConfig link;
  link.role = LinkRole::Responder;
  c.adapter = AdapterConfig::zor(link);
  auto r = runtime->block_on(EventBus::create(c));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "fatal error: invalid config: responder requires static_keypair");
}

TEST_F(EventBusTest, NoopBusFromConfiguration) {
  auto r = runtime->block_on(EventBus::create(small_config()));
  ASSERT_TRUE(r.has_value()) << r.error().display();
  auto bus = *r;
  EXPECT_EQ(bus->adapter()->name(), "noop");
  EXPECT_TRUE(bus->ingest_raw(RawEvent::from_string("x")).has_value());
  EXPECT_TRUE(flush(bus).has_value());
  EXPECT_EQ(bus->stats().events_dispatched, 1u);
  EXPECT_TRUE(runtime->block_on(EventBus::shutdown(std::move(bus))).has_value());
}

TEST_F(EventBusTest, ProducerNonceFile) {
  TempDir dir;
  const fs::path p = dir.path() / "nonce";
  {
    std::ofstream f(p, std::ios::binary);
    const char bytes[9] = {1, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x08};
    f.write(bytes, 9);
  }
  auto c = small_config();
  c.producer_nonce_path = p.string();
  auto bus = create_ok(c);
  EXPECT_EQ(bus->producer_nonce(), 0x0877665544332211u);
  ASSERT_TRUE(bus->ingest_raw(RawEvent::from_string("x")).has_value());
  ASSERT_TRUE(flush(bus).has_value());
  ASSERT_FALSE(adapter->accepted().empty());
  EXPECT_EQ(adapter->accepted()[0]->producer_nonce, 0x0877665544332211u);
  ASSERT_TRUE(shutdown(bus).has_value());
  bus.reset();

  // A fresh file is created with the nonce the bus uses.
  c.producer_nonce_path = (dir.path() / "fresh").string();
  auto fresh = create_ok(c);
  EXPECT_EQ(*load_or_create_producer_nonce(dir.path() / "fresh"), fresh->producer_nonce());
  ASSERT_TRUE(shutdown(fresh).has_value());
  fresh.reset();
  EXPECT_TRUE(no_task_holds_adapter());
}

TEST_F(EventBusTest, NonceFailureAfterInitLeavesNothingRunning) {
  TempDir dir;
  auto c = small_config();
  const std::string missing = (dir.path() / "absent" / "nonce").string();
  c.producer_nonce_path = missing;
  auto r = create(c);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "fatal error: failed to load/create producer-nonce file at " + missing +
                                     ": No such file or directory (os error 2)");
  EXPECT_EQ(adapter->init_calls.load(), 1);
  EXPECT_EQ(adapter->shutdown_calls.load(), 0);
  EXPECT_EQ(adapter.use_count(), 1);  // no task was ever started

  const fs::path bad = dir.path() / "short";
  std::ofstream(bad, std::ios::binary).write("\x01\x02\x03", 3);
  c.producer_nonce_path = bad.string();
  auto r2 = create(c);
  ASSERT_FALSE(r2.has_value());
  EXPECT_EQ(r2.error().display(), "fatal error: failed to load/create producer-nonce file at " + bad.string() +
                                      ": producer-nonce file at " + bad.string() + " has length 3 (expected 9 for v1)");
}

TEST_F(EventBusTest, FlushOutcomes) {
  auto bus = create_ok();
  ASSERT_TRUE(flush(bus).has_value());  // nothing ingested
  adapter->flush_script = {Mode::Fail, AdapterError::transient("later")};
  EXPECT_EQ(flush(bus).error().display(), "transient error: later");
  adapter->flush_script = {Mode::Hang, {}};
  EXPECT_EQ(flush(bus).error().display(), "fatal error: adapter flush timed out");
  // Still usable.
  adapter->flush_script = {};
  ASSERT_TRUE(bus->ingest_raw(RawEvent::from_string("after")).has_value());
  ASSERT_TRUE(flush(bus).has_value());
  EXPECT_EQ(adapter->accepted_events.load(), 1u);
  ASSERT_TRUE(shutdown(bus).has_value());
}

TEST_F(EventBusTest, EvictionsAreCountedBusWide) {
  // One batch pushes all its events into the shard under one lock hold, so
  // 10000 events into a ring that holds 1023 evict 8977 of them.
  auto c = small_config(1);
  c.backpressure_mode = BackpressureMode::drop_oldest();
  auto bus = create_ok(c);
  const RawEvent ev{Bytes::copy_from(std::string_view("p")), 0};
  EXPECT_EQ(bus->ingest_raw_batch(std::vector<RawEvent>(10000, ev)), 10000u);
  auto s = bus->stats();
  EXPECT_EQ(s.events_ingested, 10000u);
  EXPECT_EQ(s.events_dropped, 8977u);
  EXPECT_EQ(s.shard_events_dropped, 8977u);
  ASSERT_TRUE(flush(bus).has_value());
  // Every ingested event ends up either delivered or counted as dropped.
  ASSERT_TRUE(wait_until([&] {
    auto now = bus->stats();
    return now.events_dispatched + now.events_dropped == now.events_ingested;
  }));
  EXPECT_EQ(adapter->accepted_events.load(), 1023u);
  ASSERT_TRUE(shutdown(bus).has_value());
}

TEST_F(EventBusTest, RefusedEventsDoNotOpenTheFlushBarrier) {
  // 8977 refusals count as dropped but were never ingested; they must not
  // stand in for the 1023 stored events that flush has to see delivered.
  auto c = small_config(1);
  c.backpressure_mode = BackpressureMode::drop_newest();
  auto bus = create_ok(c);
  const RawEvent ev{Bytes::copy_from(std::string_view("p")), 0};
  EXPECT_EQ(bus->ingest_raw_batch(std::vector<RawEvent>(10000, ev)), 1023u);
  EXPECT_EQ(bus->stats().events_dropped, 8977u);
  ASSERT_TRUE(flush(bus).has_value());
  EXPECT_EQ(adapter->accepted_events.load(), 1023u);
  EXPECT_EQ(bus->stats().events_dispatched, 1023u);
  ASSERT_TRUE(shutdown(bus).has_value());
}

TEST_F(EventBusTest, ShutdownDrainsEverythingAndRefusesIngest) {
  auto c = small_config(3);
  c.batch.max_delay = Duration::from_secs(3600);  // only shutdown can close the partial batches
  c.batch.max_size = 10000;
  auto bus = create_ok(c);
  for (int i = 0; i < 300; ++i) ASSERT_TRUE(bus->ingest_raw(RawEvent::from_string(std::to_string(i))).has_value());
  ASSERT_TRUE(shutdown(bus).has_value());
  EXPECT_TRUE(bus->is_shutdown_completed());
  EXPECT_EQ(adapter->accepted_events.load(), 300u);
  EXPECT_EQ(adapter->flush_calls.load(), 1);
  EXPECT_EQ(adapter->shutdown_calls.load(), 1);
  EXPECT_EQ(bus->registered_workers(), 0u);
  // Only the test and the bus itself (adapter and consumer view) hold it.
  EXPECT_TRUE(wait_until([&] { return adapter.use_count() == 3; }));

  const auto before = bus->stats();
  auto r = bus->ingest_raw(RawEvent::from_string("late"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "event bus is shutting down");
  EXPECT_EQ(bus->ingest_raw_batch({RawEvent::from_string("a"), RawEvent::from_string("b")}), 0u);
  const auto after = bus->stats();
  EXPECT_EQ(after.events_ingested, before.events_ingested);
  EXPECT_EQ(after.events_dropped, before.events_dropped);
  // A completed shutdown answers at once.
  ASSERT_TRUE(shutdown(bus).has_value());
  EXPECT_EQ(adapter->shutdown_calls.load(), 1);
}

TEST_F(EventBusTest, SecondShutdownWaitsForTheFirst) {
  auto bus = create_ok();
  adapter->shutdown_script = {Mode::Gate, {}};
  auto first = runtime->spawn(bus->shutdown_via_ref());
  ASSERT_TRUE(wait_until([&] { return adapter->shutdown_calls.load() == 1; }));
  auto second = runtime->spawn(bus->shutdown_via_ref());
  EXPECT_FALSE(bus->is_shutdown_completed());
  adapter->open_gate();
  auto r2 = runtime->block_on(second.join());
  ASSERT_TRUE(r2.has_value());
  EXPECT_TRUE(r2->has_value());
  EXPECT_TRUE(bus->is_shutdown_completed());
  auto r1 = runtime->block_on(first.join());
  ASSERT_TRUE(r1.has_value());
  EXPECT_TRUE(r1->has_value());
  EXPECT_EQ(adapter->shutdown_calls.load(), 1);
}

TEST_F(EventBusTest, AdapterShutdownTimeoutLeavesBusIncomplete) {
  auto bus = create_ok();
  adapter->shutdown_script = {Mode::Hang, {}};
  EXPECT_EQ(shutdown(bus).error().display(), "fatal error: adapter shutdown timed out");
  EXPECT_FALSE(bus->is_shutdown_completed());
  // A later caller finds the claim taken and gives up after its 10 s wait.
  auto r = shutdown(bus);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(),
            "transient error: shutdown_via_ref: another caller is mid-shutdown; deadline elapsed before "
            "shutdown_completed flipped. The bus IS shutting down; poll is_shutdown_completed() if you need a hard "
            "barrier.");
}

TEST_F(EventBusTest, AdapterShutdownFailureStillCompletes) {
  auto bus = create_ok();
  adapter->shutdown_script = {Mode::Fail, AdapterError::fatal("boom")};
  adapter->flush_script = {Mode::Fail, AdapterError::fatal("ignored")};
  EXPECT_EQ(shutdown(bus).error().display(), "fatal error: boom");
  EXPECT_TRUE(bus->is_shutdown_completed());
}

TEST_F(EventBusTest, ReleaseWithoutShutdownDrainsAndStopsTasks) {
  auto c = small_config(2);
  c.batch.max_delay = Duration::from_secs(3600);
  c.batch.max_size = 10000;
  auto bus = create_ok(c);
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(bus->ingest_raw(RawEvent::from_string("r")).has_value());
  bus.reset();
  // The drainers do their final drain, the workers deliver and end.
  EXPECT_TRUE(no_task_holds_adapter());
  EXPECT_EQ(adapter->accepted_events.load(), 50u);
  EXPECT_EQ(adapter->shutdown_calls.load(), 0);
}

TEST_F(EventBusTest, BusesWithoutNonceFileShareTheProcessNonce) {
  auto a = create_ok();
  auto b = create_ok();
  EXPECT_EQ(a->producer_nonce(), b->producer_nonce());
  EXPECT_NE(a->producer_nonce(), 0u);
  ASSERT_TRUE(shutdown(a).has_value());
  ASSERT_TRUE(shutdown(b).has_value());
}

}  // namespace event_bus_test
}  // namespace zor::bus

namespace zor::bus {
namespace event_bus_test {

// Shutdown takes every shard's two tasks down; its cost must follow the
// shard count (it once grew much faster, and the largest table never
// finished). Each size must still deliver what was ingested before it.
TEST_F(EventBusTest, BusesWithManyShardsShutDown) {
  for (uint16_t shards : {uint16_t{1024}, uint16_t{8192}, uint16_t{65535}}) {
    SCOPED_TRACE(shards);
    auto bus = create_ok(small_config(shards));
    ASSERT_TRUE(bus);
    uint64_t stored = 0;
    for (int i = 0; i < 4096; ++i) stored += bus->ingest_raw(RawEvent::from_string(std::to_string(i))).has_value();
    EXPECT_EQ(stored, 4096u);
    ASSERT_TRUE(shutdown(bus).has_value());
    EXPECT_TRUE(bus->is_shutdown_completed());
    EXPECT_EQ(bus->stats().events_dispatched, stored);
    EXPECT_EQ(bus->registered_workers(), 0u);
  }
}

// An idle shard's drainer parks on its ring and costs no wake-up until a
// producer gives it something; it used to look every millisecond.
TEST_F(EventBusTest, IdleDrainersParkUntilAProducerWakesThem) {
  constexpr uint16_t kShards = 64;
  auto bus = create_ok(small_config(kShards));
  ASSERT_TRUE(wait_until([&] { return bus->drainer_parks() == kShards; }));
  // Some idle time: a polling drainer would have woken many times over.
  runtime->block_on(rt::sleep(std::chrono::milliseconds(50)));
  EXPECT_EQ(bus->drainer_parks(), kShards);
  EXPECT_EQ(bus->drainer_wakeups(), 0u);

  ASSERT_TRUE(bus->ingest_raw(RawEvent::from_string("wake")).has_value());
  ASSERT_TRUE(wait_until([&] { return adapter->accepted_events.load() == 1; }));
  EXPECT_EQ(bus->drainer_wakeups(), 1u);
  // Having found nothing more, that drainer parks again.
  ASSERT_TRUE(wait_until([&] { return bus->drainer_parks() == kShards + 1; }));
  EXPECT_EQ(bus->drainer_wakeups(), 1u);
  ASSERT_TRUE(shutdown(bus).has_value());
}

}  // namespace event_bus_test
}  // namespace zor::bus
