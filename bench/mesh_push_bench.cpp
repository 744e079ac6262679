// links: zor_mesh
//
// Events per second from one node's push_to to its peer's poll_shard, over
// a session on 127.0.0.1, against bare sockets moving the same datagrams.
// Each iteration moves one batch of kBatch events of N bytes, so the ratio
// ours / reference is what the mesh path (sealing, the session layer's
// receive loop, opening, the shard queue, the poll) costs per event over
// the bytes' own trip through the kernel.
//
//   push/ours/N   node A push_to's a batch of kBatch N-byte events to B
//                 (greedily packed into as few packets as fit) from the
//                 benchmark thread, which then polls B's shard, waiting
//                 only while more than kInFlightBatches batches are
//                 outstanding (so the sender's and the receive loop's
//                 threads overlap, as on a stream)
//   push/mmsg/N   one thread sends datagrams of exactly those packets' sizes
//                 with one sendmmsg and takes them with recvmmsg: the same
//                 bytes through the same loopback with nothing extra
#include <benchmark/benchmark.h>

// g++ 12 reports Asio's coroutine frame allocator as a mismatched new/delete
// pair when a coroutine is inlined into its caller (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include <netinet/in.h>
#include <sys/socket.h>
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

constexpr size_t kBatch = 64;
// Batches pushed but not yet polled that the sender may run ahead by; the
// bytes in flight stay far below the socket buffers.
constexpr size_t kInFlightBatches = 4;
constexpr uint32_t kSocketBuffer = 4u << 20;

// Two connected, started nodes on one runtime, for the whole run.
struct MeshPair {
  std::shared_ptr<rt::Runtime> runtime = rt::Runtime::create(rt::RuntimeOptions{.worker_threads = 2});
  std::shared_ptr<mesh::MeshNode> a, b;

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
    return connected && joined && *joined && a->start() && b->start();
  }

  void close() {
    if (a) runtime->block_on(a->shutdown());
    if (b) runtime->block_on(b->shutdown());
    a.reset();
    b.reset();
  }
};

MeshPair* g_pair = nullptr;

std::vector<Bytes> batch_of(size_t event_len) {
  return std::vector<Bytes>(kBatch, Bytes::copy_from(std::vector<uint8_t>(event_len, 0x5A)));
}

// The datagram sizes push_to sends for kBatch events of `event_len` bytes:
// events packed greedily up to the payload limit, each behind its length
// prefix, each packet with its header and tag.
std::vector<size_t> packet_sizes(size_t event_len) {
  std::vector<size_t> sizes;
  size_t payload = 0;
  for (size_t i = 0; i < kBatch; ++i) {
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
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(kBatch));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kBatch) * state.range(0));
}

// Takes what B's shard 0 holds until at most `allowed` pushed events are
// still on their way; false (the run marked failed) when the events stop
// coming or the poll is refused.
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

void push_ours(benchmark::State& state) {
  MeshPair& p = *g_pair;
  const SocketAddr to = p.b->local_addr();
  const std::vector<Bytes> events = batch_of(static_cast<size_t>(state.range(0)));
  size_t in_flight = 0;
  for (auto _ : state) {
    auto sent = p.runtime->block_on(p.a->push_to(to, events, 0));
    if (!sent) {
      state.SkipWithError(sent.error().display().c_str());
      break;
    }
    in_flight += kBatch;
    if (!drain(state, *p.b, in_flight, kInFlightBatches * kBatch)) return;
  }
  // The last batches' trip, untimed (at most kInFlightBatches of them).
  if (!drain(state, *p.b, in_flight, 0)) return;
  count(state);
}

void push_mmsg(benchmark::State& state) {
  const std::vector<size_t> sizes = packet_sizes(static_cast<size_t>(state.range(0)));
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

BENCHMARK(push_ours)->Name("push/ours")->Arg(100)->Arg(1024)->UseRealTime();
BENCHMARK(push_mmsg)->Name("push/mmsg")->Arg(100)->Arg(1024)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  MeshPair pair;
  if (!pair.open()) {
    std::fprintf(stderr, "mesh_push_bench: the two nodes did not connect\n");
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
