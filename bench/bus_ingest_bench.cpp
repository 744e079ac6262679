// links: zor_bus zor_rt zor_base
//
// Producer-side ingest throughput of the event bus against the ceiling of
// the same work done without it, for 1, 2, 4 and 8 producer threads.
//
// bus_ingest/threads:N   EventBus::ingest_raw on a bus of kShards shards
//                        with the no-op adapter, DropOldest, ring capacity
//                        kBusRingCapacity (large enough that the drainers,
//                        which run on the runtime's threads, keep up and
//                        nothing is evicted; `dropped` reports it if not;
//                        `producer_waits` / `producer_preempted` count the
//                        producer threads' sleeps and preemptions).
// ceiling_ingest/threads:N
//                        the same payloads hashed with XXH3-64, routed by
//                        the same multiply-high rule and pushed into bare
//                        RingBuffers, each under its own std::mutex, same
//                        shard count. Nothing drains these rings, so a full
//                        ring evicts its oldest event, as DropOldest does;
//                        kCeilingRingCapacity keeps their slot storage as
//                        small as a promptly drained ring's.
//
// Every producer thread owns its own set of payloads (a few hundred ~100-byte
// JSON texts built before timing), so no two threads share a reference
// count. One iteration ingests the thread's whole set once; ingest takes a
// reference to each payload, never a copy of its bytes.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/hash.h"
#include "bus/event_bus.h"
#include "bus/ring_buffer.h"
#include "rt/runtime.h"

namespace {

using namespace zor;
using namespace zor::bus;

constexpr uint16_t kShards = 8;
constexpr int kMaxThreads = 8;
constexpr size_t kPayloadsPerThread = 256;
constexpr uint64_t kBusRingCapacity = uint64_t{1} << 18;
constexpr uint64_t kCeilingRingCapacity = uint64_t{1} << 12;

// About 100 bytes of compact JSON; the fields vary so the routing hashes
// spread over every shard.
std::string payload_text(int thread, size_t i) {
  char buf[160];
  const int n = std::snprintf(buf, sizeof buf,
                              R"({"user":"u%05zu","action":"click","page":"/items/%zu","thread":%d,"ts":1712345678%03zu})",
                              i * 7919 % 100000, i, thread, i % 1000);
  return std::string(buf, static_cast<size_t>(n));
}

const std::vector<std::vector<Bytes>>& payload_sets() {
  static const auto sets = [] {
    std::vector<std::vector<Bytes>> s(kMaxThreads);
    for (int t = 0; t < kMaxThreads; ++t)
      for (size_t i = 0; i < kPayloadsPerThread; ++i) s[t].push_back(Bytes::from_string(payload_text(t, i)));
    return s;
  }();
  return sets;
}

rt::Runtime& runtime() {
  static const std::shared_ptr<rt::Runtime> rt = rt::Runtime::create();
  return *rt;
}

// Events per second and wall nanoseconds per event, over all threads: the
// per-thread counts are summed and divided by the mean real time.
void set_event_counters(benchmark::State& state, uint64_t events) {
  const double n = static_cast<double>(events);
  state.SetItemsProcessed(static_cast<int64_t>(events));
  state.counters["events_per_s"] = benchmark::Counter(n, benchmark::Counter::kIsRate);
  state.counters["ns_per_event"] = benchmark::Counter(n * 1e-9, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// Context switches of the calling thread: voluntary ones are sleeps (a
// producer blocked on a shard lock held by a drainer), involuntary ones are
// preemptions by other runnable threads.
struct Switches {
  long voluntary = 0;
  long involuntary = 0;
};
Switches thread_switches() {
  rusage u{};
  ::getrusage(RUSAGE_THREAD, &u);
  return {u.ru_nvcsw, u.ru_nivcsw};
}

std::shared_ptr<EventBus> g_bus;
uint64_t g_dropped_before = 0;

void bus_ingest(benchmark::State& state) {
  const auto& payloads = payload_sets()[static_cast<size_t>(state.thread_index())];
  if (state.thread_index() == 0) {
    EventBusConfig config = EventBusConfig::defaults();
    config.num_shards = kShards;
    config.ring_buffer_capacity = kBusRingCapacity;
    config.backpressure_mode = BackpressureMode::drop_oldest();
    config.adapter = AdapterConfig::noop();
    config.scaling = ScalingPolicy::with_max_shards(kShards);
    auto created = runtime().block_on(EventBus::create(std::move(config)));
    if (!created) {
      state.SkipWithError(("bus creation failed: " + created.error().display()).c_str());
    } else {
      g_bus = *created;
      g_dropped_before = g_bus->stats().events_dropped;
    }
  }
  // The loop's start is a barrier across the threads, so the bus exists here.
  uint64_t refused = 0;
  const Switches before = thread_switches();
  for (auto _ : state) {
    for (const Bytes& p : payloads) {
      if (!g_bus->ingest_raw(RawEvent::from_bytes(p))) ++refused;
    }
  }
  const Switches after = thread_switches();
  set_event_counters(state, state.iterations() * payloads.size());
  state.counters["producer_waits"] = benchmark::Counter(static_cast<double>(after.voluntary - before.voluntary));
  state.counters["producer_preempted"] =
      benchmark::Counter(static_cast<double>(after.involuntary - before.involuntary));
  state.counters["refused"] = benchmark::Counter(static_cast<double>(refused));
  if (state.thread_index() == 0) {
    state.counters["dropped"] = benchmark::Counter(static_cast<double>(g_bus->stats().events_dropped - g_dropped_before));
    auto done = runtime().block_on(EventBus::shutdown(std::move(g_bus)));
    if (!done) state.SkipWithError(("bus shutdown failed: " + done.error().display()).c_str());
  }
}

struct alignas(128) BareShard {
  explicit BareShard(uint16_t id) : ring(id, kCeilingRingCapacity, nullptr) {}
  std::mutex lock;
  RingBuffer ring;
};

std::vector<std::unique_ptr<BareShard>> g_shards;

void ceiling_ingest(benchmark::State& state) {
  const auto& payloads = payload_sets()[static_cast<size_t>(state.thread_index())];
  if (state.thread_index() == 0) {
    g_shards.clear();
    for (uint16_t i = 0; i < kShards; ++i) g_shards.push_back(std::make_unique<BareShard>(i));
  }
  for (auto _ : state) {
    for (const Bytes& p : payloads) {
      const uint64_t h = xxh3_64(p.span());
      BareShard& shard = *g_shards[mul_high(h, kShards)];
      std::lock_guard<std::mutex> g(shard.lock);
      if (!shard.ring.try_push(RawEvent{p, h})) {
        shard.ring.evict_oldest();
        benchmark::DoNotOptimize(shard.ring.try_push(RawEvent{p, h}));
      }
    }
  }
  set_event_counters(state, state.iterations() * payloads.size());
  if (state.thread_index() == 0) g_shards.clear();
}

BENCHMARK(bus_ingest)->ThreadRange(1, kMaxThreads)->UseRealTime();
BENCHMARK(ceiling_ingest)->ThreadRange(1, kMaxThreads)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
