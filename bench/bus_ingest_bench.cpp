// links: zor_bus zor_rt zor_base
//
// Producer-side ingest throughput of the event bus against the same work
// done without it, for 1, 2, 4 and 8 producer threads. Every variant runs
// in turn within each repetition (ours and the references alternate), and
// each line prints min/median/max over the repetitions of the ratio
// ours ÷ reference (higher is better).
//
//   bus        EventBus::ingest_raw, one event per call, on a bus of kShards
//              shards with the no-op adapter, DropOldest, ring capacity
//              kRingCapacity and the default configuration otherwise (so
//              with a scaling policy: every ring keeps its load metrics);
//              its drainers run on the bus's runtime.
//   batch      EventBus::ingest_raw_batch with the thread's whole payload set
//              (kPayloadsPerThread events) per call.
//   locked     the reference: the same Shard objects (the bus's ring behind
//              its lock, with load metrics), the same hashing (XXH3-64) and
//              multiply-high routing, the same push with eviction when full,
//              drained in bulk the way the bus drains them: one drainer per
//              shard pops up to kChunkEvents events at a time and releases
//              them. Where the bus's drainer parks on an empty ring until a
//              producer wakes it, this one sleeps 1 ms; under this load
//              neither is idle for long.
//   private    the physical line: each producer hashes and pushes into a
//              ring of its own (its lock never contended) and drains it
//              itself in chunks of kChunkEvents; no cache line is shared.
//
// Every producer thread owns its own payloads (a few hundred ~100-byte JSON
// texts built before timing), so no two threads share a reference count;
// ingest takes a reference to each payload, never a copy of its bytes. The
// timed span runs from releasing the producers to the last one finishing;
// building the bus, an untimed warm-up of every producer (so that rings and
// chunk storage have reached their working size, as in a bus that has been
// running for a while) and shutting the bus down lie outside it.
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/bytes.h"
#include "base/hash.h"
#include "bus/batch_worker.h"
#include "bus/event_bus.h"
#include "bus/ring_buffer.h"
#include "rt/runtime.h"
#include "report.h"

namespace {

using zor::bench::fmt;
using zor::bench::load_average;
using zor::bench::process_cpu_seconds;
using zor::bench::spread;
using zor::bench::Spread;

using namespace zor;
using namespace zor::bus;
using Clock = std::chrono::steady_clock;

constexpr uint16_t kShards = 8;
constexpr int kThreadCounts[] = {1, 2, 4, 8};
constexpr int kMaxThreads = 8;
constexpr size_t kPayloadsPerThread = 256;
constexpr size_t kRoundsPerThread = 400;  // 102400 events per producer and run
constexpr size_t kWarmupRounds = 100;
constexpr uint64_t kRingCapacity = uint64_t{1} << 18;
constexpr auto kDrainerIdle = std::chrono::milliseconds(1);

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

// Times a producer thread went to sleep (a shard lock it found taken).
std::atomic<uint64_t> g_producer_waits{0};
std::atomic<uint64_t> g_producer_cpu_us{0};

// Runs body(thread_index, rounds) on `threads` new threads: first an untimed
// warm-up of kWarmupRounds (rings and chunk storage reach their working
// size, as in a bus that has been running for a while), then, released
// together, kRoundsPerThread rounds. Returns the wall seconds from that
// release to the last thread's end.
template <class Body>
double timed_threads(int threads, Body body) {
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::vector<Clock::time_point> ends(static_cast<size_t>(threads));
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      body(t, kWarmupRounds);
      ready.fetch_add(1);
      while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
      rusage before{}, after{};
      ::getrusage(RUSAGE_THREAD, &before);
      body(t, kRoundsPerThread);
      ends[static_cast<size_t>(t)] = Clock::now();
      ::getrusage(RUSAGE_THREAD, &after);
      g_producer_waits.fetch_add(static_cast<uint64_t>(after.ru_nvcsw - before.ru_nvcsw));
      auto us = [](const timeval& tv) { return static_cast<uint64_t>(tv.tv_sec) * 1000000 + static_cast<uint64_t>(tv.tv_usec); };
      g_producer_cpu_us.fetch_add(us(after.ru_utime) + us(after.ru_stime) - us(before.ru_utime) - us(before.ru_stime));
    });
  }
  while (ready.load() < threads) std::this_thread::yield();
  const auto start = Clock::now();
  go.store(true, std::memory_order_release);
  for (auto& th : pool) th.join();
  const auto end = *std::max_element(ends.begin(), ends.end());
  return std::chrono::duration<double>(end - start).count();
}

constexpr double events_per_run(int threads) {
  return static_cast<double>(threads) * kPayloadsPerThread * kRoundsPerThread;
}

struct Run {
  double events_per_s = 0;
  uint64_t lost = 0;  // evicted because the drainers fell behind
};

std::shared_ptr<EventBus> make_bus() {
  EventBusConfig config = EventBusConfig::defaults();
  config.num_shards = kShards;
  config.ring_buffer_capacity = kRingCapacity;
  config.backpressure_mode = BackpressureMode::drop_oldest();
  config.adapter = AdapterConfig::noop();
  auto created = runtime().block_on(EventBus::create(std::move(config)));
  if (!created) {
    std::fprintf(stderr, "bus creation failed: %s\n", created.error().display().c_str());
    std::exit(1);
  }
  return *created;
}

void close_bus(std::shared_ptr<EventBus> bus) {
  auto done = runtime().block_on(EventBus::shutdown(std::move(bus)));
  if (!done) {
    std::fprintf(stderr, "bus shutdown failed: %s\n", done.error().display().c_str());
    std::exit(1);
  }
}

Run run_bus(int threads) {
  auto bus = make_bus();
  const double secs = timed_threads(threads, [&](int t, size_t rounds) {
    const auto& payloads = payload_sets()[static_cast<size_t>(t)];
    for (size_t r = 0; r < rounds; ++r)
      for (const Bytes& p : payloads) (void)bus->ingest_raw(RawEvent::from_bytes(p));
  });
  const uint64_t lost = bus->stats().events_dropped;
  close_bus(std::move(bus));
  return {events_per_run(threads) / secs, lost};
}

Run run_batch(int threads) {
  auto bus = make_bus();
  const double secs = timed_threads(threads, [&](int t, size_t rounds) {
    const auto& payloads = payload_sets()[static_cast<size_t>(t)];
    for (size_t r = 0; r < rounds; ++r) {
      std::vector<RawEvent> events;
      events.reserve(payloads.size());
      for (const Bytes& p : payloads) events.push_back(RawEvent::from_bytes(p));
      (void)bus->ingest_raw_batch(std::move(events));
    }
  });
  const uint64_t lost = bus->stats().events_dropped;
  close_bus(std::move(bus));
  return {events_per_run(threads) / secs, lost};
}

// The push the bus makes under DropOldest: a full ring evicts its oldest.
void push_drop_oldest(Shard& shard, const Bytes& p, uint64_t h, uint64_t& lost) {
  shard.locked([&](RingBuffer& ring) {
    if (ring.try_push(RawEvent{p, h})) return;
    ring.evict_oldest();
    ++lost;
    (void)ring.try_push(RawEvent{p, h});
  });
}

Run run_locked(int threads) {
  std::vector<std::unique_ptr<Shard>> shards;
  for (uint16_t i = 0; i < kShards; ++i)
    shards.push_back(std::make_unique<Shard>(i, kRingCapacity, std::make_shared<ShardMetrics>(i, kRingCapacity)));
  std::atomic<bool> stop{false};
  std::vector<std::thread> drainers;
  for (auto& s : shards) {
    drainers.emplace_back([&stop, &shard = *s] {
      std::vector<BufferedEvent> chunk;
      chunk.reserve(kChunkEvents);
      while (!stop.load(std::memory_order_acquire)) {
        const size_t n = shard.locked([&](RingBuffer& r) { return r.pop_batch(chunk, kChunkEvents); });
        if (n == 0) {
          std::this_thread::sleep_for(kDrainerIdle);
          continue;
        }
        chunk.clear();  // the events are released, as the no-op adapter does
      }
    });
  }
  std::atomic<uint64_t> lost{0};
  const double secs = timed_threads(threads, [&](int t, size_t rounds) {
    const auto& payloads = payload_sets()[static_cast<size_t>(t)];
    uint64_t mine = 0;
    for (size_t r = 0; r < rounds; ++r)
      for (const Bytes& p : payloads) {
        const uint64_t h = xxh3_64(p.span());
        push_drop_oldest(*shards[mul_high(h, kShards)], p, h, mine);
      }
    lost.fetch_add(mine);
  });
  stop.store(true, std::memory_order_release);
  for (auto& d : drainers) d.join();
  return {events_per_run(threads) / secs, lost.load()};
}

Run run_private(int threads) {
  struct Own {
    explicit Own(uint16_t id) : shard(id, kRingCapacity, std::make_shared<ShardMetrics>(id, kRingCapacity)) {
      chunk.reserve(kChunkEvents);
    }
    Shard shard;
    std::vector<BufferedEvent> chunk;
    size_t held = 0;
    uint64_t lost = 0;
  };
  std::vector<std::unique_ptr<Own>> own;
  for (int t = 0; t < threads; ++t) own.push_back(std::make_unique<Own>(static_cast<uint16_t>(t)));
  const double secs = timed_threads(threads, [&](int t, size_t rounds) {
    const auto& payloads = payload_sets()[static_cast<size_t>(t)];
    Own& o = *own[static_cast<size_t>(t)];
    for (size_t r = 0; r < rounds; ++r)
      for (const Bytes& p : payloads) {
        push_drop_oldest(o.shard, p, xxh3_64(p.span()), o.lost);
        if (++o.held == kChunkEvents) {
          o.shard.locked([&](RingBuffer& ring) { ring.pop_batch(o.chunk, kChunkEvents); });
          o.chunk.clear();
          o.held = 0;
        }
      }
  });
  return {events_per_run(threads) / secs, 0};
}




}  // namespace

int main(int argc, char** argv) {
  // Usage: bus_ingest_bench [repetitions [variant threads]]; with a variant
  // (bus, batch, locked, private) only that one runs, for profiling.
  int reps = 7;
  if (argc > 1) reps = std::max(1, std::atoi(argv[1]));
  (void)payload_sets();
  (void)runtime();
  if (argc > 3) {
    const std::string variant = argv[2];
    const int threads = std::clamp(std::atoi(argv[3]), 1, kMaxThreads);
    Run (*run)(int) = variant == "bus"      ? run_bus
                      : variant == "batch"  ? run_batch
                      : variant == "locked" ? run_locked
                                            : run_private;
    for (int rep = 0; rep < reps; ++rep) {
      g_producer_waits = 0;
      g_producer_cpu_us = 0;
      const double cpu_before = process_cpu_seconds();
      const double rate = run(threads).events_per_s;
      const double cpu = process_cpu_seconds() - cpu_before;
      std::printf("%s %d: %.0f ev/s, %llu producer sleeps, CPU ns per event: %.1f producers, %.1f whole process\n",
                  variant.c_str(), threads, rate, static_cast<unsigned long long>(g_producer_waits.load()),
                  static_cast<double>(g_producer_cpu_us.load()) * 1000.0 / events_per_run(threads),
                  cpu * 1e9 / events_per_run(threads));
    }
    return 0;
  }
  std::printf("bus ingest: %u shards, no-op adapter, DropOldest, ring capacity %llu, %zu events per producer and run,"
              " %d interleaved repetitions; load average %s\n",
              kShards, static_cast<unsigned long long>(kRingCapacity), kPayloadsPerThread * kRoundsPerThread, reps,
              load_average().c_str());
  std::printf("ratios are ours / reference throughput (min/median/max over the repetitions); ev/s are medians\n");
  std::printf("%7s %12s %12s %12s %12s  %-20s %-20s %-20s %s\n", "threads", "bus ev/s", "batch ev/s", "locked ev/s",
              "private ev/s", "bus/locked", "batch/locked", "bus/private", "evicted bus/locked");
  for (int threads : kThreadCounts) {
    std::vector<double> bus, batch, locked, priv, r_bus, r_batch, r_phys;
    uint64_t lost_bus = 0, lost_locked = 0;
    for (int rep = 0; rep < reps; ++rep) {
      // Alternate which variant goes first, so that none always runs on a
      // machine warmed (or loaded) by the one before it.
      Run b, bb, l, p;
      if (rep % 2 == 0) {
        b = run_bus(threads);
        l = run_locked(threads);
        bb = run_batch(threads);
        p = run_private(threads);
      } else {
        l = run_locked(threads);
        b = run_bus(threads);
        p = run_private(threads);
        bb = run_batch(threads);
      }
      bus.push_back(b.events_per_s);
      batch.push_back(bb.events_per_s);
      locked.push_back(l.events_per_s);
      priv.push_back(p.events_per_s);
      r_bus.push_back(b.events_per_s / l.events_per_s);
      r_batch.push_back(bb.events_per_s / l.events_per_s);
      r_phys.push_back(b.events_per_s / p.events_per_s);
      lost_bus += b.lost;
      lost_locked += l.lost;
    }
    std::printf("%7d %12.0f %12.0f %12.0f %12.0f  %-20s %-20s %-20s %llu/%llu\n", threads, spread(bus).median,
                spread(batch).median, spread(locked).median, spread(priv).median, fmt(spread(r_bus)).c_str(),
                fmt(spread(r_batch)).c_str(), fmt(spread(r_phys)).c_str(), static_cast<unsigned long long>(lost_bus),
                static_cast<unsigned long long>(lost_locked));
    std::fflush(stdout);
  }
  std::printf("load average at the end: %s\n", load_average().c_str());
  return 0;
}
