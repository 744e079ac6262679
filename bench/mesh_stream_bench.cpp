// links: zor_mesh
//
// Events per second on a stream between two started nodes on 127.0.0.1,
// against bare sockets moving the same datagrams. Each iteration sends one
// batch through MeshNode::send_with_retry (which waits out a full window)
// and polls B's shard, waiting only while more than kInFlightBatches
// batches are outstanding, so sender and receive loop overlap.
//
//   stream/reliable/N   64 events of N bytes a batch on a reliable stream:
//                       credit, the engine's in-flight record, the receive
//                       gate, acknowledgements flowing back
//   stream/fire/8104    8 events of 8,104 bytes a batch (one full packet
//                       each) on a fire-and-forget stream with credit
//   stream/mmsg/N       one thread sends datagrams of exactly those packets'
//                       sizes with one sendmmsg and takes them with
//                       recvmmsg: the transport's ceiling for those sizes
#include <benchmark/benchmark.h>

// g++ 12 reports Asio's coroutine frame allocator as a mismatched new/delete
// pair when a coroutine is inlined into its caller (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include "identity/entity.h"
#include "mesh/config.h"
#include "mesh/node.h"
#include "mesh/node_core.h"
#include "plain_udp.h"
#include "rt/runtime.h"
#include "wire/header.h"

namespace {

using namespace zor;

constexpr size_t kInFlightBatches = 4;
constexpr uint32_t kSocketBuffer = 4u << 20;
constexpr uint64_t kReliableStream = 0;  // shard 0 of 4
constexpr uint64_t kFireStream = 4;      // shard 0 of 4
constexpr int64_t kFullEvent = 8104;

size_t batch_len(int64_t event_len) { return event_len == kFullEvent ? 8 : 64; }

struct MeshPair {
  std::shared_ptr<rt::Runtime> runtime = rt::Runtime::create(rt::RuntimeOptions{.worker_threads = 2});
  std::shared_ptr<mesh::MeshNode> a, b;
  mesh::streams::StreamHandle reliable, fire;

  static mesh::MeshNodeConfig config() {
    std::array<uint8_t, 32> psk;
    psk.fill(0x42);
    auto cfg = mesh::MeshNodeConfig::make(SocketAddr::v4({127, 0, 0, 1}, 0), psk);
    cfg.socket_recv_buffer = kSocketBuffer;
    cfg.socket_send_buffer = kSocketBuffer;
    return cfg;
  }

  bool open() {
    auto made_a = runtime->block_on(mesh::MeshNode::create(identity::EntityKeypair::generate(), config()));
    auto made_b = runtime->block_on(mesh::MeshNode::create(identity::EntityKeypair::generate(), config()));
    if (!made_a || !made_b) return false;
    a = *made_a;
    b = *made_b;
    auto accepted = runtime->spawn(b->accept(a->node_id()));
    auto connected =
        runtime->block_on(a->connect(b->local_addr(), b->core()->static_keys.public_key, b->node_id()));
    auto joined = runtime->block_on(accepted.join());
    if (!connected || !joined || !*joined || !a->start() || !b->start()) return false;
    auto r = a->open_stream(b->node_id(), kReliableStream, {.reliable = true});
    auto f = a->open_stream(b->node_id(), kFireStream, {});
    if (!r || !f) return false;
    reliable = *r;
    fire = *f;
    return true;
  }

  void close() {
    if (a) runtime->block_on(a->shutdown());
    if (b) runtime->block_on(b->shutdown());
    a.reset();
    b.reset();
  }
};

MeshPair* g_pair = nullptr;

// The datagram sizes of `count` events of `event_len` bytes packed
// greedily, each behind its length prefix, each packet with header and tag.
std::vector<size_t> packet_sizes(size_t event_len, size_t count) {
  std::vector<size_t> sizes;
  size_t payload = 0;
  for (size_t i = 0; i < count; ++i) {
    const size_t one = event_len + wire::LENGTH_PREFIX_LEN;
    if (payload != 0 && payload + one > wire::MAX_PAYLOAD_LEN) {
      sizes.push_back(wire::HEADER_LEN + payload + wire::TAG_LEN);
      payload = 0;
    }
    payload += one;
  }
  sizes.push_back(wire::HEADER_LEN + payload + wire::TAG_LEN);
  return sizes;
}

void count(benchmark::State& state) {
  const auto n = static_cast<int64_t>(batch_len(state.range(0)));
  state.SetItemsProcessed(state.iterations() * n);
  state.SetBytesProcessed(state.iterations() * n * state.range(0));
}

bool drain(benchmark::State& state, const mesh::MeshNode& b, size_t& in_flight, size_t allowed) {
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

void run_stream(benchmark::State& state, const mesh::streams::StreamHandle& handle) {
  MeshPair& p = *g_pair;
  const size_t n = batch_len(state.range(0));
  const std::vector<Bytes> events(n, Bytes::copy_from(std::vector<uint8_t>(static_cast<size_t>(state.range(0)), 0x5A)));
  size_t in_flight = 0;
  for (auto _ : state) {
    auto sent = p.runtime->block_on(p.a->send_with_retry(handle, events, 4096));
    if (!sent) {
      state.SkipWithError(sent.error().display().c_str());
      break;
    }
    in_flight += n;
    if (!drain(state, *p.b, in_flight, kInFlightBatches * n)) return;
  }
  if (!drain(state, *p.b, in_flight, 0)) return;
  count(state);
}

void stream_reliable(benchmark::State& state) { run_stream(state, g_pair->reliable); }
void stream_fire(benchmark::State& state) { run_stream(state, g_pair->fire); }

void stream_mmsg(benchmark::State& state) {
  const std::vector<size_t> sizes =
      packet_sizes(static_cast<size_t>(state.range(0)), batch_len(state.range(0)));
  const int a = bench::plain_udp_socket(kSocketBuffer), b = bench::plain_udp_socket(kSocketBuffer);
  bench::MmsgWindow window(a, b, sizes, wire::MAX_PACKET_LEN);
  for (auto _ : state) {
    if (!window.round_trip()) {
      state.SkipWithError("socket failed");
      break;
    }
    benchmark::DoNotOptimize(window.first_received());
  }
  ::close(a);
  ::close(b);
  count(state);
}

BENCHMARK(stream_reliable)->Name("stream/reliable")->Arg(100)->Arg(1024)->UseRealTime();
BENCHMARK(stream_fire)->Name("stream/fire")->Arg(kFullEvent)->UseRealTime();
BENCHMARK(stream_mmsg)->Name("stream/mmsg")->Arg(100)->Arg(1024)->Arg(kFullEvent)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  MeshPair pair;
  if (!pair.open()) {
    std::fprintf(stderr, "mesh_stream_bench: the two nodes did not connect\n");
    pair.close();
    return 1;
  }
  g_pair = &pair;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  g_pair = nullptr;
  pair.close();
  return 0;
}
