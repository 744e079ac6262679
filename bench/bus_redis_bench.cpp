// links: zor_bus zor_rt zor_base
//
// End-to-end events per second from producer to Redis: a bus with the Redis
// Streams adapter (URL from ZOR_BENCH_REDIS_URL) ingests kEvents events from
// one thread, then flushes and waits until every ingested event has been
// dispatched or dropped. The timed span runs from the first ingest to that
// point; creating and shutting down the bus are outside it.
//
// Each run writes under its own key prefix, so earlier runs' streams do not
// change what XADD costs beyond the memory they hold.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/bytes.h"
#include "bus/event_bus.h"
#include "rt/runtime.h"

namespace {

using namespace zor;
using namespace zor::bus;
using Clock = std::chrono::steady_clock;

constexpr uint64_t kEvents = 200'000;
constexpr uint16_t kShards = 8;
constexpr size_t kPayloads = 512;
// Holds every event of a run even if all of them land in one shard and
// Redis takes none before the last ingest.
constexpr uint64_t kRingCapacity = uint64_t{1} << 18;
constexpr auto kSettleDeadline = std::chrono::seconds(120);

const char* g_url = nullptr;

std::vector<Bytes> make_payloads() {
  std::vector<Bytes> out;
  for (size_t i = 0; i < kPayloads; ++i) {
    char buf[160];
    const int n = std::snprintf(buf, sizeof buf,
                                R"({"user":"u%05zu","action":"click","page":"/items/%zu","ts":1712345678%03zu})",
                                i * 7919 % 100000, i, i % 1000);
    out.push_back(Bytes::from_string(std::string(buf, static_cast<size_t>(n))));
  }
  return out;
}

rt::Runtime& runtime() {
  static const std::shared_ptr<rt::Runtime> rt = rt::Runtime::create();
  return *rt;
}

void bus_to_redis(benchmark::State& state) {
  static const std::vector<Bytes> payloads = make_payloads();
  static int run = 0;
  double total_seconds = 0;
  uint64_t total_events = 0;
  uint64_t total_dropped = 0;

  for (auto _ : state) {
    RedisConfig redis;
    redis.url = g_url;
    redis.prefix = "zorbench:" + std::to_string(::getpid()) + ":" + std::to_string(run++);
    EventBusConfig config = EventBusConfig::defaults();
    config.num_shards = kShards;
    config.ring_buffer_capacity = kRingCapacity;
    config.backpressure_mode = BackpressureMode::drop_newest();
    config.scaling = ScalingPolicy::with_max_shards(kShards);
    config.adapter = AdapterConfig::redis(std::move(redis));
    auto created = runtime().block_on(EventBus::create(std::move(config)));
    if (!created) {
      state.SkipWithError(("bus creation failed: " + created.error().display()).c_str());
      break;
    }
    std::shared_ptr<EventBus> bus = std::move(*created);

    const auto start = Clock::now();
    for (uint64_t i = 0; i < kEvents; ++i) (void)bus->ingest_raw(RawEvent::from_bytes(payloads[i % kPayloads]));
    auto flushed = runtime().block_on(bus->flush());
    BusStats s = bus->stats();
    const auto deadline = start + kSettleDeadline;
    while (s.events_dispatched + s.events_dropped < s.events_ingested && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      s = bus->stats();
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(seconds);

    auto done = runtime().block_on(EventBus::shutdown(std::move(bus)));
    if (!flushed) {
      state.SkipWithError(("flush failed: " + flushed.error().display()).c_str());
      break;
    }
    if (s.events_dispatched + s.events_dropped < s.events_ingested) {
      state.SkipWithError("events still undispatched at the deadline");
      break;
    }
    if (!done) {
      state.SkipWithError(("bus shutdown failed: " + done.error().display()).c_str());
      break;
    }
    total_seconds += seconds;
    total_events += s.events_dispatched;
    total_dropped += s.events_dropped;
  }
  if (total_seconds > 0) {
    state.counters["events_per_s"] = static_cast<double>(total_events) / total_seconds;
    state.counters["dropped"] = static_cast<double>(total_dropped);
  }
  state.SetItemsProcessed(static_cast<int64_t>(total_events));
}

BENCHMARK(bus_to_redis)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  g_url = std::getenv("ZOR_BENCH_REDIS_URL");
  if (g_url == nullptr || *g_url == '\0') {
    std::fprintf(stderr, "bus_redis_bench: ZOR_BENCH_REDIS_URL is not set; skipping\n");
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
