// The event-bus exports on a bus without an adapter: entry-check order and
// codes, ingest forms, statistics text, the closed handle and shutdown's
// wait for calls in flight.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "capi/bus_handle.h"
#include "rt/runtime.h"
#include "capi/handle.h"
#include "zor/zor.h"

namespace bus_exports_test {

using namespace std::string_literals;

constexpr char kConfig[] = R"({"num_shards":2,"ring_buffer_capacity":1024})";

int32_t ingest(BusHandle* h, std::string_view text) {
  return zor_ingest(h, reinterpret_cast<const uint8_t*>(text.data()), static_cast<int64_t>(text.size()));
}

// Waits for `cond` with a deadline that only bounds a hang.
template <class Cond>
bool eventually(Cond cond) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::yield();
  }
  return true;
}

class BusExports : public ::testing::Test {
 protected:
  void SetUp() override {
    bus_ = zor_init(kConfig);
    ASSERT_NE(bus_, nullptr);
  }
  void TearDown() override {
    if (bus_) {
      EXPECT_EQ(zor_shutdown(bus_), 0);
    }
  }
  BusHandle* bus_ = nullptr;
};

TEST(BusInit, DefaultsAndRefusals) {
  for (const char* text : {static_cast<const char*>(nullptr), "", "[1,2]", "{}"}) {
    BusHandle* h = zor_init(text);
    ASSERT_NE(h, nullptr) << (text ? text : "(null)");
    EXPECT_EQ(reinterpret_cast<uintptr_t>(h) % 128, 0u);
    EXPECT_EQ(zor_num_shards(h), h->bus->config().num_shards);
    EXPECT_EQ(h->bus->config().ring_buffer_capacity, 1048576u);
    EXPECT_EQ(zor_shutdown(h), 0);
  }
  for (const char* text : {" ", "{", "\xff", R"({"num_shards":0})", R"({"backpressure_mode":null})"})
    EXPECT_EQ(zor_init(text), nullptr) << text;
}

TEST(BusInit, UnreachableRedisIsRefused) {
  // Port 1 on loopback: nothing listens there.
  EXPECT_EQ(zor_init(R"({"num_shards":1,"redis":{"url":"redis://127.0.0.1:1"}})"), nullptr);
}

TEST_F(BusExports, IngestCodes) {
  struct Case {
    std::string text;
    int32_t want;
  } cases[] = {
      {R"({"b":1, "a":2})", 0}, {"42", 0}, {"null", 0}, {" [1] ", 0},
      {R"({"a":1} x)", -3},     {"", -3},  {"{", -3},   {"\xff", -2},
      {std::string(129, '[') + std::string(129, ']'), -3},
  };
  for (const auto& c : cases) EXPECT_EQ(ingest(bus_, c.text), c.want) << c.text;
  EXPECT_EQ(zor_ingest(bus_, reinterpret_cast<const uint8_t*>("1"), -1), -3);
  EXPECT_EQ(zor_ingest(bus_, nullptr, 0), -1);
}

TEST_F(BusExports, RawIngest) {
  const std::string with_nul = "a\0b"s;
  EXPECT_EQ(zor_ingest_raw(bus_, reinterpret_cast<const uint8_t*>(with_nul.data()), 3), 0);
  EXPECT_EQ(zor_ingest_raw(bus_, reinterpret_cast<const uint8_t*>(""), 0), 0);
  EXPECT_EQ(zor_ingest_raw(bus_, reinterpret_cast<const uint8_t*>("\xC3\x28"), 2), -2);
  EXPECT_EQ(zor_ingest_raw(bus_, reinterpret_cast<const uint8_t*>("x"), -5), -3);
  EXPECT_EQ(zor_ingest_raw_ex(bus_, reinterpret_cast<const uint8_t*>("x"), 1, nullptr), 0);

  ZorIngestResult out;
  std::memset(&out, 0xAB, sizeof out);
  ASSERT_EQ(zor_ingest_raw_ex(bus_, reinterpret_cast<const uint8_t*>("hello"), 5, &out), 0);
  EXPECT_LT(out.shard_id, 2);
  EXPECT_NE(out.timestamp, 0xABABABABABABABABull);
  // The padding is never written.
  EXPECT_EQ(out._pad[0], 0xAB);
}

TEST_F(BusExports, BatchIngest) {
  struct Case {
    const char* text;
    int32_t want;
  } cases[] = {{"[]", 0},  {" [1, {\"x\":2}, \"s\"] ", 3}, {R"({"a":1})", -3}, {"", -3},
               {"[1,]", -3}, {"\"[1]\"", -3},               {"[\"\xff\"]", -2}};
  for (const auto& c : cases) EXPECT_EQ(zor_ingest_batch(bus_, c.text), c.want) << c.text;
  EXPECT_EQ(zor_ingest_batch(bus_, nullptr), -1);
}

TEST_F(BusExports, RawBatchSkipsUnusableEntries) {
  const uint8_t* ptrs[] = {reinterpret_cast<const uint8_t*>("ok"), nullptr, reinterpret_cast<const uint8_t*>("zz"),
                           reinterpret_cast<const uint8_t*>("\xff"), reinterpret_cast<const uint8_t*>("")};
  const int64_t lens[] = {2, 2, -1, 1, 0};
  EXPECT_EQ(zor_ingest_raw_batch(bus_, ptrs, lens, 5), 2);
  EXPECT_EQ(zor_ingest_raw_batch(bus_, ptrs, nullptr, 5), -1);
  EXPECT_EQ(zor_ingest_raw_batch(bus_, nullptr, lens, 5), -1);
  ZorStats st{};
  ASSERT_EQ(zor_stats_ex(bus_, &st), 0);
  EXPECT_EQ(st.events_ingested, 2u);
}

TEST_F(BusExports, StatsText) {
  char out[ZOR_STATS_MAX_TEXT];
  const std::string fresh =
      R"({"batches_dispatched":0,"events_dropped":0,"events_ingested":0,"shard_batches_dispatched":0,)"
      R"("shard_events_dropped":0,"shard_events_ingested":0})";
  ASSERT_EQ(zor_stats(bus_, out, sizeof out), static_cast<int32_t>(fresh.size()));
  EXPECT_EQ(out, fresh);

  std::memset(out, '#', sizeof out);
  EXPECT_EQ(zor_stats(bus_, out, fresh.size()), -7);
  EXPECT_EQ(out[0], '#');
  EXPECT_EQ(zor_stats(bus_, nullptr, 300), -1);
  EXPECT_EQ(zor_stats(bus_, out, fresh.size() + 1), static_cast<int32_t>(fresh.size()));

  ASSERT_EQ(ingest(bus_, "1"), 0);
  ASSERT_EQ(zor_flush(bus_), 0);
  ZorStats st{};
  ASSERT_EQ(zor_stats_ex(bus_, &st), 0);
  EXPECT_EQ(st.events_ingested, 1u);
  ASSERT_GT(zor_stats(bus_, out, sizeof out), 0);
  EXPECT_NE(std::strstr(out, R"("events_ingested":1,)"), nullptr) << out;
  EXPECT_NE(std::strstr(out, R"("shard_events_ingested":1})"), nullptr) << out;
}

TEST_F(BusExports, MisalignedHandleIsRefusedEverywhere) {
  auto* bad = reinterpret_cast<BusHandle*>(0x40);
  char out[512];
  ZorStats st{};
  ZorPollResult pr{};
  const uint8_t* ptrs[] = {reinterpret_cast<const uint8_t*>("1")};
  const int64_t lens[] = {1};
  EXPECT_EQ(ingest(bad, "1"), -1);
  EXPECT_EQ(zor_ingest_batch(bad, "[1]"), -1);
  EXPECT_EQ(zor_ingest_raw(bad, ptrs[0], 1), -1);
  EXPECT_EQ(zor_ingest_raw_ex(bad, ptrs[0], 1, nullptr), -1);
  EXPECT_EQ(zor_ingest_raw_batch(bad, ptrs, lens, 1), -1);
  EXPECT_EQ(zor_ingest_raw_batch(bad, ptrs, lens, 0), -1);
  EXPECT_EQ(zor_poll(bad, nullptr, out, sizeof out), -1);
  EXPECT_EQ(zor_poll_ex(bad, 1, nullptr, &pr), -1);
  EXPECT_EQ(zor_flush(bad), -1);
  EXPECT_EQ(zor_stats(bad, out, sizeof out), -1);
  EXPECT_EQ(zor_stats_ex(bad, &st), -1);
  EXPECT_EQ(zor_num_shards(bad), 0);
  EXPECT_EQ(zor_shutdown(bad), -1);
  EXPECT_EQ(zor_shutdown(nullptr), -1);
}

// A host callback running on a library runtime thread cannot block on a
// runtime: the blocking exports refuse instead of waiting on themselves.
TEST_F(BusExports, BlockingExportsRefuseInsideARuntime) {
  auto runtime = zor::rt::Runtime::create({.worker_threads = 1});
  struct Seen {
    BusHandle* init;
    int32_t flush, poll, poll_ex, shutdown, ingest;
  };
  auto job = runtime->spawn_blocking([bus = bus_] {
    char out[512];
    ZorPollResult pr{};
    Seen s{};
    s.init = zor_init(nullptr);
    s.flush = zor_flush(bus);
    s.poll = zor_poll(bus, nullptr, out, sizeof out);
    s.poll_ex = zor_poll_ex(bus, 1, nullptr, &pr);
    s.shutdown = zor_shutdown(bus);
    s.ingest = ingest(bus, "1");  // ingest never blocks: allowed
    return s;
  });
  auto seen = runtime->block_on(job.join());
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->init, nullptr);
  EXPECT_EQ(seen->flush, -99);
  EXPECT_EQ(seen->poll, -99);
  EXPECT_EQ(seen->poll_ex, -99);
  EXPECT_EQ(seen->shutdown, -99);
  EXPECT_EQ(seen->ingest, 0);
  // The refused shutdown left the handle open.
  EXPECT_EQ(zor_num_shards(bus_), 2);
}

TEST(BusShutdown, ClosedHandleRefusesEverything) {
  BusHandle* h = zor_init(kConfig);
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(zor_shutdown(h), 0);
  EXPECT_TRUE(h->shutdown_done.load());
  EXPECT_EQ(h->bus, nullptr);
  EXPECT_EQ(h->runtime, nullptr);

  char out[512] = "untouched";
  ZorStats st{1, 2, 3};
  ZorPollResult pr{};
  const uint8_t* ptrs[] = {reinterpret_cast<const uint8_t*>("1")};
  const int64_t lens[] = {1};
  EXPECT_EQ(ingest(h, "1"), -8);
  EXPECT_EQ(zor_ingest_batch(h, "[1]"), -8);
  EXPECT_EQ(zor_ingest_raw(h, ptrs[0], 1), -8);
  EXPECT_EQ(zor_ingest_raw_ex(h, ptrs[0], 1, nullptr), -8);
  EXPECT_EQ(zor_ingest_raw_batch(h, ptrs, lens, 1), -8);
  EXPECT_EQ(zor_poll(h, nullptr, out, sizeof out), -8);
  EXPECT_EQ(zor_poll_ex(h, 1, nullptr, &pr), -8);
  EXPECT_EQ(zor_flush(h), -8);
  EXPECT_EQ(zor_stats(h, out, sizeof out), -8);
  EXPECT_EQ(zor_stats_ex(h, &st), -8);
  EXPECT_EQ(zor_num_shards(h), 0);
  EXPECT_STREQ(out, "untouched");
  EXPECT_EQ(st.events_ingested, 1u);
  // Answered before the handle is looked at.
  const uint8_t* const* nowhere = reinterpret_cast<const uint8_t* const*>(uintptr_t{8});
  EXPECT_EQ(zor_ingest_raw_batch(h, nowhere, lens, 0), 0);
  EXPECT_EQ(zor_poll_ex(h, 192153584101141163ull, nullptr, &pr), -9);
  EXPECT_EQ(zor_shutdown(h), 0);
  EXPECT_EQ(h->ctl.in_use.load(), 0u);
}

TEST(BusShutdown, ConcurrentShutdownsBothSucceed) {
  BusHandle* h = zor_init(kConfig);
  ASSERT_NE(h, nullptr);
  std::atomic<int32_t> a{1}, b{1};
  std::thread t1([&] { a = zor_shutdown(h); });
  std::thread t2([&] { b = zor_shutdown(h); });
  t1.join();
  t2.join();
  EXPECT_EQ(a.load(), 0);
  EXPECT_EQ(b.load(), 0);
}

TEST(BusShutdown, WaitsForCallsInFlight) {
  BusHandle* h = zor_init(kConfig);
  ASSERT_NE(h, nullptr);
  // A call in flight, as an export holds it.
  zor::capi::Lease in_flight = zor::capi::lease(h->ctl, &h->shutdown_started);
  ASSERT_TRUE(in_flight);
  std::atomic<bool> released{false};
  std::atomic<bool> saw_release_first{false};
  std::atomic<int32_t> result{1};
  std::thread closer([&] {
    result = zor_shutdown(h);
    saw_release_first = released.load();
  });
  ASSERT_TRUE(eventually([&] { return h->ctl.closing.load() != 0; }));
  EXPECT_EQ(ingest(h, "1"), -8);
  EXPECT_FALSE(h->shutdown_started.load());
  released = true;
  in_flight = zor::capi::Lease{};
  closer.join();
  EXPECT_EQ(result.load(), 0);
  EXPECT_TRUE(saw_release_first.load());
}

TEST(BusShutdown, GivesUpAfterFiveSecondsAndCanRetry) {
  BusHandle* h = zor_init(kConfig);
  ASSERT_NE(h, nullptr);
  zor::capi::Lease stuck = zor::capi::lease(h->ctl, &h->shutdown_started);
  ASSERT_TRUE(stuck);
  EXPECT_EQ(zor_shutdown(h), -99);
  // Still closing, not shut down: calls are refused, the bus is untouched.
  EXPECT_EQ(ingest(h, "1"), -8);
  EXPECT_FALSE(h->shutdown_started.load());
  EXPECT_NE(h->bus, nullptr);
  stuck = zor::capi::Lease{};
  EXPECT_EQ(zor_shutdown(h), 0);
  EXPECT_TRUE(h->shutdown_done.load());
}

}  // namespace bus_exports_test
