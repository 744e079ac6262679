// links: zor_rt
//
// What a deadline costs. Every case comes in two forms awaiting the same
// operation: <case>/timeout awaits rt::timeout(1 s, op) and <case>/bare
// awaits op with nothing around it (the honest ceiling). Each block_on runs
// kBatch operations so the runtime's round trip is amortised; the time is
// the worker's CPU time for the batch and items/s counts operations.
//
// Ready cases complete without suspending, the common case on hot paths:
//   task       a coroutine that returns at once (any Task: started inline)
//   mpsc       a receive with an item buffered
//   notified   a Notify with a stored permit
//   oneshot    a receive of a value already sent
//   semaphore  an acquire with permits free
// Suspending cases wait, so the deadline is armed and raced:
//   yield      a coroutine that yields once before returning
//   pingpong   a receive woken by another task's send (a round trip)
#include <benchmark/benchmark.h>

#include "rt/mpsc.h"
#include "rt/oneshot.h"
#include "rt/runtime.h"
#include "rt/sync.h"
#include "rt/time.h"

#include <chrono>
#include <ctime>

namespace {

using namespace zor;

constexpr int kBatch = 1000;
constexpr auto kDeadline = std::chrono::seconds(1);

rt::Task<int> ready_op(int v) { co_return v + 1; }

rt::Task<int> yield_op(int v) {
  co_await rt::yield_now();
  co_return v + 1;
}

template <bool Timed>
rt::Task<int> batch_task() {
  int acc = 0;
  for (int i = 0; i < kBatch; ++i) {
    if constexpr (Timed) {
      acc += *co_await rt::timeout(kDeadline, ready_op(i));
    } else {
      acc += co_await ready_op(i);
    }
  }
  co_return acc;
}

template <bool Timed>
rt::Task<int> batch_yield() {
  int acc = 0;
  for (int i = 0; i < kBatch; ++i) {
    if constexpr (Timed) {
      acc += *co_await rt::timeout(kDeadline, yield_op(i));
    } else {
      acc += co_await yield_op(i);
    }
  }
  co_return acc;
}

template <bool Timed>
rt::Task<int> batch_mpsc() {
  auto [tx, rx] = rt::mpsc::bounded<int>(1);
  int acc = 0;
  for (int i = 0; i < kBatch; ++i) {
    (void)tx.try_send(i);
    if constexpr (Timed) {
      acc += **co_await rt::timeout(kDeadline, rx.recv());
    } else {
      acc += *co_await rx.recv();
    }
  }
  co_return acc;
}

template <bool Timed>
rt::Task<int> batch_notified() {
  rt::Notify n;
  int acc = 0;
  for (int i = 0; i < kBatch; ++i) {
    n.notify_one();
    if constexpr (Timed) {
      auto r = co_await rt::timeout(kDeadline, n.notified());
      acc += r.has_value();
    } else {
      co_await n.notified();
      ++acc;
    }
  }
  co_return acc;
}

template <bool Timed>
rt::Task<int> batch_oneshot() {
  int acc = 0;
  for (int i = 0; i < kBatch; ++i) {
    auto [tx, rx] = rt::oneshot::channel<int>();
    (void)tx.send(i);
    if constexpr (Timed) {
      acc += **co_await rt::timeout(kDeadline, rx.recv());
    } else {
      acc += *co_await rx.recv();
    }
  }
  co_return acc;
}

template <bool Timed>
rt::Task<int> batch_semaphore() {
  rt::Semaphore sem(1);
  int acc = 0;
  for (int i = 0; i < kBatch; ++i) {
    if constexpr (Timed) {
      auto p = co_await rt::timeout(kDeadline, sem.acquire());
      acc += static_cast<int>((*p)->count());
    } else {
      auto p = co_await sem.acquire();
      acc += static_cast<int>(p->count());
    }
  }
  co_return acc;
}

// The partner of pingpong: echoes every item back.
rt::Task<void> echo(rt::mpsc::Receiver<int> in, rt::mpsc::Sender<int> out) {
  while (auto v = co_await in.recv()) (void)out.try_send(*v);
}

template <bool Timed>
rt::Task<int> batch_pingpong() {
  auto [to_echo, echo_in] = rt::mpsc::bounded<int>(1);
  auto [echo_out, back] = rt::mpsc::bounded<int>(1);
  auto partner = rt::spawn(echo(std::move(echo_in), std::move(echo_out)));
  int acc = 0;
  for (int i = 0; i < kBatch; ++i) {
    (void)to_echo.try_send(i);
    if constexpr (Timed) {
      acc += **co_await rt::timeout(kDeadline, back.recv());
    } else {
      acc += *co_await back.recv();
    }
  }
  { auto done = std::move(to_echo); }
  (void)co_await partner.join();
  co_return acc;
}

// The worker's CPU time for one batch: on a shared machine a thread that is
// descheduled mid-batch would otherwise count the other programs' time. One
// worker runs the batch and, for pingpong, the partner too.
double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

template <rt::Task<int> (*Batch)()>
rt::Task<double> timed_batch() {
  const double start = thread_cpu_seconds();
  benchmark::DoNotOptimize(co_await Batch());
  co_return thread_cpu_seconds() - start;
}

template <rt::Task<int> (*Batch)()>
void run(benchmark::State& state) {
  auto rt = rt::Runtime::create(rt::RuntimeOptions{.worker_threads = 1});
  // A runtime in use always has its reactor running (sockets, timers), and
  // every pass of its queue then gives the reactor a turn. Start it for both
  // forms alike rather than let the first deadline start it for one only.
  rt->block_on(rt::sleep(std::chrono::nanoseconds(0)));
  for (auto _ : state) state.SetIterationTime(rt->block_on(timed_batch<Batch>()));
  state.SetItemsProcessed(state.iterations() * kBatch);
}

}  // namespace

#define RT_CASE(name, batch)                                           \
  BENCHMARK(run<batch<true>>)->Name(name "/timeout")->UseManualTime(); \
  BENCHMARK(run<batch<false>>)->Name(name "/bare")->UseManualTime();

RT_CASE("task", batch_task)
RT_CASE("mpsc", batch_mpsc)
RT_CASE("notified", batch_notified)
RT_CASE("oneshot", batch_oneshot)
RT_CASE("semaphore", batch_semaphore)
RT_CASE("yield", batch_yield)
RT_CASE("pingpong", batch_pingpong)

BENCHMARK_MAIN();
