#pragma once
// The timed loop of a benchmark over a window of datagrams between two
// sockets: one round trip per iteration, the error named once, then both
// sockets closed.
#include <benchmark/benchmark.h>
#include <unistd.h>

namespace zor::bench {

template <class Window>
void run_window(benchmark::State& state, Window& window, int a, int b) {
  for (auto _ : state) {
    if (!window.round_trip()) {
      state.SkipWithError("socket failed");
      break;
    }
    benchmark::DoNotOptimize(window.first_received());
  }
  ::close(a);
  ::close(b);
}

}  // namespace zor::bench
