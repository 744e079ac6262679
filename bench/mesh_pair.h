// Two connected, started mesh nodes on 127.0.0.1 sharing one runtime, for
// the mesh benchmarks, and the poll loop that takes what B receives.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

#include "identity/entity.h"
#include "mesh/config.h"
#include "mesh/node.h"
#include "mesh/node_core.h"
#include "rt/runtime.h"

namespace zor::bench {

// How a pair is made: whether heartbeats run (off, no liveness rule
// touches the sessions) and whether A starts (a node that only lends its
// session to B need not).
struct MeshPairOptions {
  bool heartbeats = true;
  bool start_a = true;
};

struct MeshPair {
  static constexpr uint32_t kSocketBuffer = 4u << 20;

  MeshPairOptions options;
  std::shared_ptr<rt::Runtime> runtime = rt::Runtime::create(rt::RuntimeOptions{.worker_threads = 2});
  std::shared_ptr<mesh::MeshNode> a, b;

  explicit MeshPair(MeshPairOptions o = {}) : options(o) {}

  static mesh::MeshNodeConfig config(const MeshPairOptions& options = {}) {
    std::array<uint8_t, 32> psk;
    psk.fill(0x42);
    auto cfg = mesh::MeshNodeConfig::make(SocketAddr::v4({127, 0, 0, 1}, 0), psk);
    cfg.socket_recv_buffer = kSocketBuffer;
    cfg.socket_send_buffer = kSocketBuffer;
    if (!options.heartbeats) cfg.heartbeat_interval = Duration::max();
    return cfg;
  }

  // A connects to B, which accepts; B starts, and A unless told not to.
  bool open() {
    auto made_a = runtime->block_on(mesh::MeshNode::create(identity::EntityKeypair::generate(), config(options)));
    auto made_b = runtime->block_on(mesh::MeshNode::create(identity::EntityKeypair::generate(), config(options)));
    if (!made_a || !made_b) return false;
    a = *made_a;
    b = *made_b;
    auto accepted = runtime->spawn(b->accept(a->node_id()));
    auto connected =
        runtime->block_on(a->connect(b->local_addr(), b->core()->static_keys.public_key, b->node_id()));
    auto joined = runtime->block_on(accepted.join());
    return connected && joined && *joined && (!options.start_a || a->start()) && b->start();
  }

  void close() {
    if (a) runtime->block_on(a->shutdown());
    if (b) runtime->block_on(b->shutdown());
    a.reset();
    b.reset();
  }
};

// Takes what B's shard 0 holds until at most `allowed` sent events are
// still on their way; false (the run marked failed) when the events stop
// coming or the poll is refused.
inline bool drain(benchmark::State& state, const mesh::MeshNode& b, size_t& in_flight, size_t allowed) {
  auto last_progress = std::chrono::steady_clock::now();
  while (in_flight > allowed) {
    auto page = b.poll_shard(0, in_flight);
    if (!page) {
      state.SkipWithError("poll refused");
      return false;
    }
    if (!page->events.empty()) {
      in_flight -= std::min(in_flight, page->events.size());
      benchmark::DoNotOptimize(page->events.back().raw.data());
      last_progress = std::chrono::steady_clock::now();
    } else if (std::chrono::steady_clock::now() - last_progress > std::chrono::seconds(2)) {
      state.SkipWithError("events lost");
      return false;
    } else {
      std::this_thread::yield();
    }
  }
  return true;
}

// The benchmarks' main: opens a pair made with `options` (then
// `ready(pair)`), runs the registered benchmarks and closes it.
template <class Ready>
int run_with_pair(int argc, char** argv, const char* name, MeshPair*& global, Ready&& ready,
                  MeshPairOptions options = {}) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  MeshPair pair(options);
  if (!pair.open() || !ready(pair)) {
    std::fprintf(stderr, "%s: the two nodes did not connect\n", name);
    pair.close();
    return 1;
  }
  global = &pair;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  global = nullptr;
  pair.close();
  return 0;
}

}  // namespace zor::bench
