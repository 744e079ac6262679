// links: zor_mesh OpenSSL::Crypto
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
//   stream/sealed/N     the sealed ceiling (sealed_udp.h): the same events
//                       packed, sealed and opened with OpenSSL EVP by one
//                       thread around one sendmmsg and recvmmsg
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
#include "mesh_pair.h"
#include "plain_udp.h"
#include "window_loop.h"
#include "sealed_udp.h"
#include "rt/runtime.h"
#include "wire/header.h"

namespace {

using namespace zor;

constexpr size_t kInFlightBatches = 4;
// Credit for more than the batches the sender may run ahead by: a reliable
// stream's credit returns only as the reader takes its events, and this
// thread reads only between sends, so a batch larger than the window would
// wait for a read that cannot come until it ends.
constexpr uint32_t kStreamWindow = 1 << 20;
constexpr uint32_t kSocketBuffer = bench::MeshPair::kSocketBuffer;
constexpr uint64_t kReliableStream = 0;  // shard 0 of 4
constexpr uint64_t kFireStream = 4;      // shard 0 of 4
constexpr int64_t kFullEvent = 8104;

size_t batch_len(int64_t event_len) { return event_len == kFullEvent ? 8 : 64; }

using bench::MeshPair;
using bench::drain;

MeshPair* g_pair = nullptr;
mesh::streams::StreamHandle g_reliable, g_fire;

// Opens the two streams the cases send on.
bool open_streams(MeshPair& p) {
  auto r = p.a->open_stream(p.b->node_id(), kReliableStream, {.reliable = true, .window_bytes = kStreamWindow});
  auto f = p.a->open_stream(p.b->node_id(), kFireStream, {.window_bytes = kStreamWindow});
  if (!r || !f) return false;
  g_reliable = *r;
  g_fire = *f;
  return true;
}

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

void stream_reliable(benchmark::State& state) { run_stream(state, g_reliable); }
void stream_fire(benchmark::State& state) { run_stream(state, g_fire); }

void stream_mmsg(benchmark::State& state) {
  const std::vector<size_t> sizes =
      packet_sizes(static_cast<size_t>(state.range(0)), batch_len(state.range(0)));
  const int a = bench::plain_udp_socket(kSocketBuffer), b = bench::plain_udp_socket(kSocketBuffer);
  bench::MmsgWindow window(a, b, sizes, wire::MAX_PACKET_LEN);
  bench::run_window(state, window, a, b);
  count(state);
}

void stream_sealed(benchmark::State& state) {
  const int a = bench::plain_udp_socket(kSocketBuffer), b = bench::plain_udp_socket(kSocketBuffer);
  bench::SealedWindow window(a, b, static_cast<size_t>(state.range(0)), batch_len(state.range(0)));
  for (auto _ : state) {
    if (!window.round_trip()) {
      state.SkipWithError("sealed round trip failed");
      break;
    }
  }
  ::close(a);
  ::close(b);
  count(state);
}

BENCHMARK(stream_reliable)->Name("stream/reliable")->Arg(100)->Arg(1024)->UseRealTime();
BENCHMARK(stream_fire)->Name("stream/fire")->Arg(kFullEvent)->UseRealTime();
BENCHMARK(stream_mmsg)->Name("stream/mmsg")->Arg(100)->Arg(1024)->Arg(kFullEvent)->UseRealTime();
BENCHMARK(stream_sealed)->Name("stream/sealed")->Arg(100)->Arg(1024)->Arg(kFullEvent)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return bench::run_with_pair(argc, argv, "mesh_stream_bench", g_pair, open_streams);
}
