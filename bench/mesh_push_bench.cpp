// links: zor_mesh OpenSSL::Crypto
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
//   push/sealed/N the sealed ceiling (sealed_udp.h): one thread packing the
//                 same events into the same packets, sealing and opening
//                 them with OpenSSL EVP around one sendmmsg and recvmmsg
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
#include "mesh_pair.h"
#include "plain_udp.h"
#include "window_loop.h"
#include "sealed_udp.h"
#include "rt/runtime.h"
#include "wire/header.h"

namespace {

using namespace zor;

constexpr size_t kBatch = 64;
// Batches pushed but not yet polled that the sender may run ahead by; the
// bytes in flight stay far below the socket buffers.
constexpr size_t kInFlightBatches = 4;
constexpr uint32_t kSocketBuffer = bench::MeshPair::kSocketBuffer;

using bench::MeshPair;
using bench::drain;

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
  bench::run_window(state, window, a, b);
  count(state);
}

void push_sealed(benchmark::State& state) {
  const int a = bench::plain_udp_socket(kSocketBuffer), b = bench::plain_udp_socket(kSocketBuffer);
  bench::SealedWindow window(a, b, static_cast<size_t>(state.range(0)), kBatch);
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

BENCHMARK(push_ours)->Name("push/ours")->Arg(100)->Arg(1024)->UseRealTime();
BENCHMARK(push_mmsg)->Name("push/mmsg")->Arg(100)->Arg(1024)->UseRealTime();
BENCHMARK(push_sealed)->Name("push/sealed")->Arg(100)->Arg(1024)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return bench::run_with_pair(argc, argv, "mesh_push_bench", g_pair, [](MeshPair&) { return true; });
}
