// links: zor_rt
//
// The cost of a deadline around an operation that completes at once (the
// common case on hot paths: a channel with an item buffered, a lock that is
// free): timeout_ready awaits rt::timeout(1 s, op) and ready_plain awaits the
// same op with nothing around it. Both run kBatch operations per block_on so
// the runtime round trip is amortised; items/s counts operations.
#include <benchmark/benchmark.h>

#include "rt/runtime.h"
#include "rt/time.h"

#include <chrono>

namespace {

using namespace zor;

constexpr int kBatch = 1000;

rt::Task<int> ready_op(int v) { co_return v + 1; }

rt::Task<int> batch_with_timeout() {
  int acc = 0;
  for (int i = 0; i < kBatch; ++i) {
    auto r = co_await rt::timeout(std::chrono::seconds(1), ready_op(i));
    acc += *r;
  }
  co_return acc;
}

rt::Task<int> batch_plain() {
  int acc = 0;
  for (int i = 0; i < kBatch; ++i) acc += co_await ready_op(i);
  co_return acc;
}

template <rt::Task<int> (*Batch)()>
void run(benchmark::State& state) {
  auto rt = rt::Runtime::create(rt::RuntimeOptions{.worker_threads = 1});
  for (auto _ : state) benchmark::DoNotOptimize(rt->block_on(Batch()));
  state.SetItemsProcessed(state.iterations() * kBatch);
}

void timeout_ready(benchmark::State& state) { run<batch_with_timeout>(state); }
void ready_plain(benchmark::State& state) { run<batch_plain>(state); }

}  // namespace

BENCHMARK(timeout_ready)->UseRealTime();
BENCHMARK(ready_plain)->UseRealTime();
BENCHMARK_MAIN();
