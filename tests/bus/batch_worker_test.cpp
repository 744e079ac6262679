#include "bus/batch_worker.h"

#include <gtest/gtest.h>

#include "bus/fake_adapter.h"
#include "rt/runtime.h"
#include "rt/time.h"

namespace zor::bus {
namespace batch_worker_test {

using testing::FakeAdapter;
using testing::wait_until;
using Mode = FakeAdapter::Mode;
using Clock = std::chrono::steady_clock;

class BatchWorkerTest : public ::testing::Test {
 protected:
  std::shared_ptr<rt::Runtime> runtime = rt::Runtime::create(rt::RuntimeOptions{2});
  std::shared_ptr<FakeAdapter> adapter = std::make_shared<FakeAdapter>();
  std::shared_ptr<ShardManager> shards = ShardManager::new_static(1, 1024, BackpressureMode::drop_newest());
  std::shared_ptr<BusCounters> stats = std::make_shared<BusCounters>();
  std::shared_ptr<std::atomic<uint64_t>> sequence = std::make_shared<std::atomic<uint64_t>>(0);

  std::shared_ptr<const Batch> batch_of(size_t n) {
    auto b = std::make_shared<Batch>();
    b->events.resize(n);
    b->shard_id = 4;
    return b;
  }

  bool deliver(std::shared_ptr<const Batch> b, uint32_t retries, Duration timeout = Duration::from_secs(10)) {
    return runtime->block_on(deliver_batch(adapter, std::move(b), timeout, retries)).delivered;
  }

  BatchWorkerParams worker_params(rt::mpsc::Receiver<Chunk> rx, BatchConfig cfg) {
    return BatchWorkerParams{cfg, Duration::from_secs(10), 0, 0, std::move(rx), adapter, shards, sequence, stats, 77};
  }
};

Chunk chunk_of(size_t n) {
  Chunk c(n);
  for (auto& e : c) e.payload = Bytes::copy_from(std::string_view("e"));
  return c;
}

BatchConfig fixed(uint64_t max_size, Duration delay) {
  BatchConfig c;
  c.min_size = 1;
  c.max_size = max_size;
  c.adaptive = false;
  c.max_delay = delay;
  return c;
}

TEST_F(BatchWorkerTest, NonRetryableErrorsEndAtOnce) {
  for (auto err : {AdapterError::fatal("x"), AdapterError::connection("x"), AdapterError::shut_down(),
                   AdapterError::serialization("x")}) {
    adapter->set_batch_default({Mode::Fail, err});
    const int before = adapter->batch_calls.load();
    EXPECT_FALSE(deliver(batch_of(1), 3));
    EXPECT_EQ(adapter->batch_calls.load() - before, 1) << err.display();
  }
}

TEST_F(BatchWorkerTest, RetryableErrorsAreRetriedWithTheSameBatch) {
  adapter->push_batch_script({Mode::Fail, AdapterError::transient("busy")});
  adapter->push_batch_script({Mode::Fail, AdapterError::backpressure()});
  auto b = batch_of(2);
  const auto start = Clock::now();
  EXPECT_TRUE(deliver(b, 2));
  // Two pauses of at least 75 ms and 150 ms.
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(225));
  auto attempts = adapter->attempts();
  ASSERT_EQ(attempts.size(), 3u);
  for (const auto& a : attempts) EXPECT_EQ(a.get(), b.get());

  adapter->set_batch_default({Mode::Fail, AdapterError::transient("busy")});
  EXPECT_FALSE(deliver(batch_of(1), 0));  // no retries configured: one attempt
  EXPECT_EQ(adapter->attempts().size(), 4u);
}

TEST_F(BatchWorkerTest, TimeoutsCountAsRetryable) {
  adapter->set_batch_default({Mode::Hang, {}});
  EXPECT_FALSE(deliver(batch_of(1), 2, Duration::from_millis(200)));
  EXPECT_EQ(adapter->batch_calls.load(), 3);
}

TEST_F(BatchWorkerTest, ClosesBySizeAndDeliversTheRestAtClose) {
  auto [tx, rx] = rt::mpsc::bounded<Chunk>(kChunkChannelCapacity);
  auto task = runtime->spawn(run_batch_worker(worker_params(std::move(rx), fixed(10, Duration::from_secs(3600)))));
  for (int i = 0; i < 25; ++i) ASSERT_TRUE(tx.try_send(chunk_of(1)).has_value());
  ASSERT_TRUE(wait_until([&] { return adapter->accepted().size() == 2; }));
  { auto drop = std::move(tx); }  // closes the channel: the 5 pending go out
  ASSERT_TRUE(runtime->block_on(task.join()).has_value());
  auto got = adapter->accepted();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0]->events.size(), 10u);
  EXPECT_EQ(got[1]->events.size(), 10u);
  EXPECT_EQ(got[2]->events.size(), 5u);
  EXPECT_EQ(got[2]->sequence_start, 20u);
  EXPECT_EQ(got[0]->producer_nonce, 77u);
  EXPECT_EQ(sequence->load(), 25u);
  EXPECT_EQ(stats->batches_dispatched.load(), 3u);
  EXPECT_EQ(stats->events_dispatched.load(), 25u);
  // The closing batch counts on the shard as well.
  EXPECT_EQ(shards->table()->stats[0]->batches_dispatched.load(), 3u);
}

TEST_F(BatchWorkerTest, FailedBatchStillUsesItsSequenceRange) {
  adapter->push_batch_script({Mode::Fail, AdapterError::fatal("no")});
  auto [tx, rx] = rt::mpsc::bounded<Chunk>(kChunkChannelCapacity);
  auto task = runtime->spawn(run_batch_worker(worker_params(std::move(rx), fixed(3, Duration::from_secs(3600)))));
  ASSERT_TRUE(tx.try_send(chunk_of(3)).has_value());
  ASSERT_TRUE(tx.try_send(chunk_of(4)).has_value());
  { auto drop = std::move(tx); }
  ASSERT_TRUE(runtime->block_on(task.join()).has_value());
  auto attempts = adapter->attempts();
  ASSERT_EQ(attempts.size(), 2u);
  EXPECT_EQ(attempts[0]->sequence_start, 0u);
  EXPECT_EQ(attempts[1]->sequence_start, 3u);
  EXPECT_EQ(stats->batches_dispatched.load(), 1u);
  EXPECT_EQ(stats->events_dispatched.load(), 4u);
}

TEST_F(BatchWorkerTest, LoneEventWaitsForMaxDelay) {
  auto [tx, rx] = rt::mpsc::bounded<Chunk>(kChunkChannelCapacity);
  auto task = runtime->spawn(run_batch_worker(worker_params(std::move(rx), fixed(100, Duration::from_millis(150)))));
  const auto sent = Clock::now();
  ASSERT_TRUE(tx.try_send(chunk_of(1)).has_value());
  ASSERT_TRUE(wait_until([&] { return adapter->accepted().size() == 1; }));
  EXPECT_GE(Clock::now() - sent, std::chrono::milliseconds(150));
  { auto drop = std::move(tx); }
  ASSERT_TRUE(runtime->block_on(task.join()).has_value());
  EXPECT_EQ(adapter->accepted().size(), 1u);
}

TEST_F(BatchWorkerTest, DrainerMovesEventsAndDrainsAtShutdown) {
  auto big = ShardManager::new_static(1, 1u << 15, BackpressureMode::drop_newest());
  rt::CancellationToken stop;
  auto [tx, rx] = rt::mpsc::bounded<Chunk>(kChunkChannelCapacity);
  auto push = [&](int n) {
    big->table()->shards[0]->locked([&](RingBuffer& r) {
      for (int i = 0; i < n; ++i) ASSERT_TRUE(r.try_push(RawEvent::from_string("x")).has_value());
    });
  };
  push(1500);
  auto task = runtime->spawn(run_shard_drainer(ShardDrainerParams{0, big, tx, stop, stats}));
  { auto drop = std::move(tx); }
  size_t received = 0;
  while (received < 1500) {
    auto c = runtime->block_on(rx.recv());
    ASSERT_TRUE(c.has_value());
    EXPECT_LE(c->size(), kChunkEvents);
    received += c->size();
  }
  // Fill the ring beyond one normal chunk, then stop: the final drain takes
  // it all, in bigger chunks.
  push(25000);
  stop.cancel();
  big->wake_idle_drainers();
  size_t final_events = 0;
  for (;;) {
    auto c = runtime->block_on(rx.recv());
    if (!c) break;  // the drainer ended and dropped its sender
    EXPECT_LE(c->size(), kFinalChunkEvents);
    final_events += c->size();
  }
  EXPECT_EQ(final_events, 25000u);
  EXPECT_TRUE(runtime->block_on(task.join()).has_value());
}

TEST_F(BatchWorkerTest, DrainerEndsWhenWorkerIsGone) {
  auto [tx, rx] = rt::mpsc::bounded<Chunk>(kChunkChannelCapacity);
  { auto drop = std::move(rx); }
  Bytes payload = Bytes::copy_from(std::string_view("held"));
  shards->table()->shards[0]->locked([&](RingBuffer& r) { ASSERT_TRUE(r.try_push(RawEvent{payload, 1}).has_value()); });
  auto task = runtime->spawn(run_shard_drainer(ShardDrainerParams{0, shards, std::move(tx), rt::CancellationToken(), stats}));
  EXPECT_TRUE(runtime->block_on(task.join()).has_value());
  EXPECT_EQ(payload.use_count(), 1);  // the refused chunk was released
}

}  // namespace batch_worker_test
}  // namespace zor::bus
